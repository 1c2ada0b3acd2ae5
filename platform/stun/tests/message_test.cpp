#include "stun/message.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace platform::stun;

namespace {

// RFC 5769 2.1: a request with USERNAME "evtj:h6vY", MESSAGE-INTEGRITY and FINGERPRINT.
const std::vector<std::uint8_t> kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
const std::string_view kSamplePassword = "VOkJxbRl1RmTxUk/WvJxBt";

// RFC 5769 2.2: the IPv4 response, mapped address 192.0.2.1:32853.
const std::vector<std::uint8_t> kSampleResponse = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

const std::uint8_t kTransaction[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace

TEST(StunMessageTest, ReadsTheRfcSamples) {
  auto request = parse(kSampleRequest);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->type, kBindingRequest);
  EXPECT_EQ(request->username, "evtj:h6vY");
  EXPECT_TRUE(integrity_matches(*request, kSamplePassword));
  EXPECT_FALSE(integrity_matches(*request, "VOkJxbRl1RmTxUk/WvJxBT"));
  EXPECT_FALSE(integrity_matches(*request, ""));

  auto response = parse(kSampleResponse);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->type, kBindingSuccess);
  EXPECT_TRUE(integrity_matches(*response, kSamplePassword));
  ASSERT_TRUE(response->mapped);
  EXPECT_FALSE(response->mapped->v6);
  EXPECT_EQ(response->mapped->port, 32853);
  EXPECT_EQ(std::vector<int>(response->mapped->bytes.begin(), response->mapped->bytes.begin() + 4),
            (std::vector<int>{192, 0, 2, 1}));
}

TEST(StunMessageTest, AnyChangedByteBreaksTheIntegrity) {
  // Every byte the HMAC covers, the length field included; FINGERPRINT is outside it.
  for (std::size_t i = 0; i + 8 < kSampleRequest.size(); ++i) {
    auto changed = kSampleRequest;
    changed[i] ^= 0x01;
    auto message = parse(changed);
    if (!message) continue;  // no longer a STUN message at all
    EXPECT_FALSE(integrity_matches(*message, kSamplePassword)) << "byte " << i;
  }
}

TEST(StunMessageTest, RefusesWhatIsNotAWholeMessage) {
  auto cut = [](std::size_t n) {
    return std::vector<std::uint8_t>(kSampleRequest.begin(), kSampleRequest.begin() + n);
  };
  auto with = [](std::size_t at, std::uint8_t value) {
    auto m = kSampleRequest;
    m[at] = value;
    return m;
  };
  auto longer = kSampleRequest;
  longer.push_back(0);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"short header", cut(19)},
      {"cut in an attribute", cut(60)},
      {"a byte past its length", longer},
      {"DTLS first byte", with(0, 0x16)},
      {"no magic cookie", with(4, 0x22)},
      {"length not a multiple of four", with(3, 0x57)},
      // An attribute whose length runs past the message.
      {"attribute past the end", with(23, 0x70)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(parse(bytes)) << name;

  // MESSAGE-INTEGRITY of another size cannot be checked: the message is refused.
  auto odd = kSampleRequest;
  odd[79] = 0x10;
  EXPECT_FALSE(parse(odd));
}

TEST(StunMessageTest, WrittenMessagesReadBack) {
  Address v4{false, {10, 201, 0, 7}, 40000};
  Address v6{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443};
  for (const auto& address : {v4, v6}) {
    Builder b(kBindingSuccess, kTransaction);
    b.add_xor_address(attribute::kXorMappedAddress, address).add_integrity("secret").add_fingerprint();
    ASSERT_TRUE(b.ok());
    auto m = parse(b.bytes());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, kBindingSuccess);
    EXPECT_TRUE(std::equal(m->transaction_id().begin(), m->transaction_id().end(), kTransaction));
    EXPECT_TRUE(integrity_matches(*m, "secret"));
    EXPECT_FALSE(integrity_matches(*m, "secreT"));
    ASSERT_TRUE(m->mapped);
    EXPECT_EQ(m->mapped->v6, address.v6);
    EXPECT_EQ(m->mapped->port, address.port);
    EXPECT_EQ(m->mapped->bytes, address.bytes);
  }

  // A request as an ICE agent sends it: the username read back, integrity over all of it.
  Builder request(kBindingRequest, kTransaction);
  request.add(attribute::kUsername, "ab:cd").add(attribute::kUseCandidate, std::string_view{}).add_integrity("pwd");
  auto m = parse(request.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->username, "ab:cd");
  EXPECT_TRUE(integrity_matches(*m, "pwd"));
  EXPECT_FALSE(parse(request.bytes())->mapped);
}

TEST(StunMessageTest, AMessageTooLargeForTheBufferIsNotWritten) {
  Builder b(kBindingRequest, kTransaction);
  std::vector<std::uint8_t> big(600, 'x');
  b.add(attribute::kUsername, big);
  EXPECT_FALSE(b.ok());
  b.add_integrity("pwd");
  EXPECT_FALSE(b.ok());
}
