/*
 * Checks that parse_dcep_open reads an open request built by the dcep_open helper into
 * reliability, label, protocol and priority, and that truncated, wrongly typed or unknown-type
 * messages give a false result.
 */
#include "dcep.hpp"
#include "sctp_test_support.hpp"

#include <gtest/gtest.h>

namespace platform::rtc::detail {
namespace {

using Policy = Reliability::Policy;
using rtc_test::Bytes;
using rtc_test::dcep_open;

TEST(DcepOpen, ChannelTypesGiveTheirReliability) {
  struct Case {
    std::uint8_t type;
    std::uint32_t parameter;
    Reliability expected;
  };
  // The type's low bits pick the policy (0x00 reliable, 0x01 retransmit count, 0x02 lifetime) and
  // 0x80 only sets the flag; the parameter is kept whole, even near the 32-bit maximum.
  const Case cases[] = {
      {0x00, 7, {Policy::Reliable, 0, false}},  // parameter ignored
      {0x80, 0, {Policy::Reliable, 0, true}},
      {0x01, 3, {Policy::MaxRetransmits, 3, false}},
      {0x81, 0, {Policy::MaxRetransmits, 0, true}},
      {0x02, 1500, {Policy::MaxLifetime, 1500, false}},
      {0x82, 0xfffffffe, {Policy::MaxLifetime, 0xfffffffe, true}},
  };
  for (const auto& c : cases) {
    // Cast so the trace prints the type as a number, not as a character.
    SCOPED_TRACE(int{c.type});
    auto open = parse_dcep_open(dcep_open(c.type, c.parameter, "udp-test", "proto"));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->reliability, c.expected);
    EXPECT_EQ(open->label, "udp-test");
    EXPECT_EQ(open->protocol, "proto");
    EXPECT_EQ(open->priority, 256);
  }
}

TEST(DcepOpen, LabelsAreTakenAsBytes) {
  // Non-ASCII label bytes come back unchanged, and an empty label or protocol is accepted.
  auto open = parse_dcep_open(dcep_open(0x81, 0, "\xc3\xa9t\xc3\xa9", ""));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->label, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(open->protocol, "");
  auto empty = parse_dcep_open(dcep_open(0x81, 0, "", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->label, "");
}

TEST(DcepOpen, MalformedRequestsAreRefused) {
  Bytes lengths_too_long = dcep_open(0x81, 0, "abc", "de");
  // Dropping the last byte leaves the declared label and protocol lengths longer than the buffer.
  lengths_too_long.pop_back();
  Bytes acknowledgement = dcep_open(0x81, 0, "abc");
  // 0x02 in the message type byte, where an open request has 0x03.
  acknowledgement[0] = 0x02;
  const Bytes cases[] = {
      {},
      Bytes{0x03, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 11 bytes: header cut short
      lengths_too_long,
      acknowledgement,
      dcep_open(0x03, 0, "unknown type"),
      dcep_open(0x7f, 0, "unknown type"),
      dcep_open(0x83, 0, "unknown type"),
  };
  for (const auto& bytes : cases) EXPECT_FALSE(parse_dcep_open(bytes)) << bytes.size();
}

}  // namespace
}  // namespace platform::rtc::detail
