// What the WebRTC API object is built from, for each NAT 1-to-1 setting and detection
// outcome; address detection itself runs in lan_address_netns_test.cpp.
#include "engine/webrtc_api.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace rtc = platform::rtc;
namespace ip = boost::asio::ip;
using platform::log::Capture;
using platform::log::Level;

// Messages of the captured records whose level is at least `level`, in record order; relies on
// Level comparing by severity.
std::vector<std::string> lines_at_or_above(const Capture& capture, Level level) {
  std::vector<std::string> out;
  for (auto& r : capture.records()) {
    if (r.level >= level) out.push_back(r.message);
  }
  return out;
}

TEST(WebRtcApiParts, NatAddressFromSettingAndDetection) {
  // One row per setting and detection outcome: mapped is the single expected NAT address, lines
  // the expected INFO-and-above messages, detections how often the detector must be called.
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> detected;
    std::optional<std::string> mapped;  // nothing: no mapping and no filter
    std::vector<std::string> lines;     // INFO and above
    int detections;
  };
  const std::string info = "Configuring WebRTC NAT 1-to-1 mapping for IP: ";
  const std::string auto_failed =
      "NAT 1-to-1 mapping explicitly requested ('auto'), but IP detection failed. Connection issues may occur in NAT "
      "environments.";
  // Absent and "auto" both call the detector once, and only "auto" logs when it finds nothing; any
  // other text, even an IPv6 one, is mapped unchanged and the detector is never called.
  const std::vector<Case> cases = {
      {std::nullopt, "10.1.2.3", "10.1.2.3", {info + "10.1.2.3"}, 1},
      {std::nullopt, std::nullopt, std::nullopt, {}, 1},
      {"auto", "10.1.2.3", "10.1.2.3", {info + "10.1.2.3"}, 1},
      {"auto", std::nullopt, std::nullopt, {auto_failed}, 1},
      // Only the four lower-case letters are the keyword; anything else is an address text.
      {"AUTO", "10.1.2.3", "AUTO", {info + "AUTO"}, 0},
      {" auto", std::nullopt, " auto", {info + " auto"}, 0},
      {"203.0.113.9", "10.1.2.3", "203.0.113.9", {info + "203.0.113.9"}, 0},
      {"2001:db8::1", std::nullopt, "2001:db8::1", {info + "2001:db8::1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(absent)") + " / " + c.detected.value_or("(none)"));
    // A fresh Capture per row, so lines from one row never count toward the next.
    Capture capture;
    int detections = 0;
    // The detector counts its calls and returns the row's outcome.
    auto parts = engine::webrtc_api_parts(c.setting, std::nullopt, [&] {
      ++detections;
      return c.detected;
    });
    ASSERT_TRUE(parts);
    EXPECT_EQ(detections, c.detections);
    EXPECT_EQ(lines_at_or_above(capture, Level::Info), c.lines);
    if (c.mapped) {
      EXPECT_EQ(parts->settings.nat_1to1_ips(), std::vector<std::string>{*c.mapped});
      EXPECT_EQ(parts->settings.nat_1to1_candidate_type(), rtc::CandidateType::Host);
      ASSERT_TRUE(parts->settings.ip_filter());
      EXPECT_TRUE(parts->settings.ip_filter()(ip::make_address("192.168.1.4")));
      EXPECT_FALSE(parts->settings.ip_filter()(ip::make_address("fe80::1")));
    } else {
      // Without a mapping no filter is set, which is why the namespace test still sees its IPv6
      // address.
      EXPECT_TRUE(parts->settings.nat_1to1_ips().empty());
      EXPECT_FALSE(parts->settings.ip_filter());
    }
    // No range was passed, so none may be set.
    EXPECT_FALSE(parts->settings.port_range());
  }
}

TEST(WebRtcApiParts, PortRange) {
  auto none = [] { return std::nullopt; };
  using Range = std::pair<std::uint16_t, std::uint16_t>;
  // A single-port range such as 5000-5000 is valid and stored unchanged.
  for (auto range : {Range{50000, 50100}, Range{5000, 5000}}) {
    Capture capture;
    auto parts = engine::webrtc_api_parts(std::nullopt, range, none);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->settings.port_range(), range);
    EXPECT_TRUE(lines_at_or_above(capture, Level::Error).empty());
  }
  // The configuration never yields such a pair; the set-up logs it and keeps the default.
  Capture capture;
  // An inverted range does not fail the build: parts still come back, with the range left unset
  // and one error logged.
  auto parts = engine::webrtc_api_parts(std::nullopt, Range{6000, 5000}, none);
  ASSERT_TRUE(parts);
  EXPECT_FALSE(parts->settings.port_range());
  auto errors = lines_at_or_above(capture, Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // Prefix check; the text after the colon is not pinned.
  EXPECT_EQ(errors[0].rfind("Failed to set ephemeral UDP port range 6000-5000: ", 0), 0u) << errors[0];
}

TEST(Ipv4OnlyFilter, PassesEveryIpv4AddressAndNoIpv6One) {
  // These IPv4 addresses pass, loopback, link-local and unspecified included; the IPv4-mapped IPv6
  // form below is rejected as IPv6.
  for (auto text : {"127.0.0.1", "169.254.3.4", "10.0.0.1", "192.168.1.20", "8.8.8.8", "0.0.0.0"}) {
    EXPECT_TRUE(engine::ipv4_only_filter(ip::make_address(text))) << text;
  }
  for (auto text : {"::1", "fe80::1", "2001:db8::5", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(engine::ipv4_only_filter(ip::make_address(text))) << text;
  }
}

}  // namespace
