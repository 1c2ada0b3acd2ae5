/*
 * Tests ServerConfig::from_lookup by giving it a key-to-value map in place of the process
 * environment, then checking both the result and every log line emitted under the
 * "webrtc_udp_test_server" target. Each test builds a table of Rows and hands it to run(). run()
 * parses each row through read(), which captures logs during parsing. It then expects either the
 * exact error text or a successful record that the row's check callback inspects, and always
 * compares the whole event list in order. The helpers info, warn, unusable and auto_lines build
 * the expected events. The last test drives log_summary directly on finished records.
 */
#include "engine/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"

using engine::PlatformMode;
using engine::ServerConfig;
using platform::async::Duration;
using platform::log::Level;

namespace {

using Env = std::map<std::string, std::string>;

// One captured log record reduced to level and text; the defaulted == lets EXPECT_EQ compare whole
// vectors of events.
struct Event {
  Level level;
  std::string message;
  bool operator==(const Event&) const = default;
};

// Lets gtest print events when a comparison fails; any level other than Warn or Info prints as
// "?".
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << (e.level == Level::Warn ? "WARN " : e.level == Level::Info ? "INFO " : "? ") << '"' << e.message << '"';
}

Event info(std::string m) { return {Level::Info, std::move(m)}; }
Event warn(std::string m) { return {Level::Warn, std::move(m)}; }

// Expected warning for a STUN URL the stack refuses. The URL appears twice, once in the server's
// own wording and once inside the stack's quoted error. `used` is the fallback that takes its
// place, either a local URL or the text "no STUN server".
Event unusable(const std::string& url, const std::string& why, const std::string& used) {
  return warn("STUN_URL '" + url + "' cannot be used (invalid ICE server URL \"" + url + "\": " + why +
              "); the server's peer connections use " + used);
}

// The three Info lines logged in auto mode, which applies when STUN_URL is unset or AUTO. The port
// text is inserted verbatim, so auto_lines("+5000") keeps the plus sign.
std::vector<Event> auto_lines(const std::string& stun_port) {
  return {info("STUN auto mode: Server will listen on all interfaces (0.0.0.0:" + stun_port + ")"),
          info("Server's peer connection will use: stun:127.0.0.1:" + stun_port),
          info("Clients will auto-detect STUN URL from the server hostname they use to connect")};
}

// Takes `a` by value so it can append and return without touching the caller's vector; the result
// keeps a's events first, matching log order.
std::vector<Event> plus(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Outcome {
  base::Result<ServerConfig, std::string> config;
  std::vector<Event> events;
};

// The Capture is built before from_lookup runs, so every record logged while parsing is collected.
// The lookup returns nullopt only for absent keys, which is why a key set to "" behaves
// differently from a missing one.
Outcome read(const Env& env) {
  platform::log::Capture capture;
  auto config = ServerConfig::from_lookup([&env](const std::string& key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  std::vector<Event> events;
  // Only records under the server's target are kept, so logging from other targets cannot disturb
  // the comparison.
  for (const auto& r : capture.records()) {
    if (r.target == "webrtc_udp_test_server") events.push_back({r.level, r.message});
  }
  return {std::move(config), std::move(events)};
}

// A row with `error` set must make from_lookup fail with exactly that text; `check` runs only on
// success and defaults to doing nothing.
struct Row {
  const char* name;
  Env env;
  std::optional<std::string> error;  // the first failed check; nullopt: a record
  std::vector<Event> events;
  std::function<void(const ServerConfig&)> check = [](const ServerConfig&) {};
};

// SCOPED_TRACE tags each failure with the row name. An ASSERT_ failure returns from run itself, so
// the later rows of that table are skipped. Events are compared in both branches, so lines logged
// before an error are checked too.
void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = read(row.env);
    if (row.error) {
      ASSERT_FALSE(out.config.has_value());
      EXPECT_EQ(out.config.error(), *row.error);
    } else {
      ASSERT_TRUE(out.config.has_value()) << out.config.error();
      row.check(*out.config);
    }
    EXPECT_EQ(out.events, row.events);
  }
}

// Decimal text of UINT64_MAX, used to show the seconds fields accept the full u64 range.
const std::string kU64Max = "18446744073709551615";

}  // namespace

// An empty environment still produces the auto-mode lines, because an unset STUN_URL means auto
// mode.
TEST(ServerConfig, NothingSetGivesTheCodeDefaults) {
  run({{"no key", {}, std::nullopt, auto_lines("3478"), [](const ServerConfig& c) {
          EXPECT_EQ(c.port, "8080");
          EXPECT_EQ(c.stun_port, "3478");
          EXPECT_EQ(c.stun_url, "stun:127.0.0.1:3478");
          EXPECT_TRUE(c.stun_enabled);
          EXPECT_EQ(c.platform_mode, PlatformMode::SelfHosted);
          EXPECT_EQ(c.max_connections, 500u);
          EXPECT_EQ(c.max_connections_per_ip, 10u);
          EXPECT_EQ(c.ice_gathering_timeout, Duration::seconds(2));
          EXPECT_EQ(c.overall_request_timeout, Duration::seconds(30));
          EXPECT_EQ(c.periodic_cleanup_interval, Duration::seconds(5));
          EXPECT_EQ(c.stale_connection_age, Duration::seconds(120));
          EXPECT_FALSE(c.nat_1to1_ip);
          EXPECT_FALSE(c.ice_port_range);
        }}});
}

TEST(ServerConfig, StunUrl) {
  // Error template for a bad scheme; bad() replaces the "{}" in a copy with the offending URL.
  const std::string bad_scheme = "Invalid STUN/TURN URL format '{}'. Must start with 'stun:', 'turn:', or 'turns:'";
  auto bad = [&](const std::string& url) {
    std::string t = bad_scheme;
    return t.replace(t.find("{}"), 2, url);
  };
  run({
      {"None turns STUN off",
       {{"STUN_URL", "None"}},
       std::nullopt,
       {},
       [](const ServerConfig& c) {
         EXPECT_FALSE(c.stun_enabled);
         EXPECT_EQ(c.stun_url, "");
       }},
      {"NONE still validates STUN_PORT",
       {{"STUN_URL", "NONE"}, {"STUN_PORT", "abc"}},
       "Invalid STUN_PORT 'abc': invalid digit found in string",
       {}},
      {"AUTO is auto mode",
       {{"STUN_URL", "AUTO"}},
       std::nullopt,
       auto_lines("3478"),
       [](const ServerConfig& c) { EXPECT_EQ(c.stun_url, "stun:127.0.0.1:3478"); }},
      // The stack reads no sign: the number takes its place, so that offers do not fail.
      {"auto uses the raw STUN_PORT text, which the stack cannot read",
       {{"STUN_PORT", "+5000"}},
       std::nullopt,
       plus(auto_lines("+5000"), {unusable("stun:127.0.0.1:+5000", "malformed port", "stun:127.0.0.1:5000")}),
       [](const ServerConfig& c) { EXPECT_EQ(c.stun_url, "stun:127.0.0.1:5000"); }},
      {"explicit URL the stack refuses",
       {{"STUN_URL", "stun:host:99999"}},
       std::nullopt,
       {unusable("stun:host:99999", "malformed port", "stun:127.0.0.1:3478")},
       [](const ServerConfig& c) {
         // A refused explicit URL keeps STUN enabled and falls back to the local address with the
         // default port 3478.
         EXPECT_TRUE(c.stun_enabled);
         EXPECT_EQ(c.stun_url, "stun:127.0.0.1:3478");
       }},
      {"explicit URL with a bad host",
       {{"STUN_URL", "stun:ho st"}, {"STUN_PORT", "3479"}},
       std::nullopt,
       {unusable("stun:ho st", "malformed host", "stun:127.0.0.1:3479")}},
      {"stun URL with a query",
       {{"STUN_URL", "stun:host?transport=udp"}},
       std::nullopt,
       {unusable("stun:host?transport=udp", "a stun URL takes no query", "stun:127.0.0.1:3478")}},
      {"no usable port either: no STUN for the peer connections",
       {{"STUN_PORT", "0"}},
       std::nullopt,
       plus(auto_lines("0"), {unusable("stun:127.0.0.1:0", "malformed port", "no STUN server")}),
       [](const ServerConfig& c) {
         EXPECT_TRUE(c.stun_enabled);  // the responder still runs
         // With port 0 even the local fallback is refused, so the record carries an empty URL.
         EXPECT_EQ(c.stun_url, "");
       }},
      {"explicit URL kept verbatim",
       {{"STUN_URL", "stun:192.168.1.100:3478"}},
       std::nullopt,
       {},
       [](const ServerConfig& c) { EXPECT_EQ(c.stun_url, "stun:192.168.1.100:3478"); }},
      {"turns passes", {{"STUN_URL", "turns:relay.example.com:5349"}}, std::nullopt, {}},
      {"turn: passes", {{"STUN_URL", "turn:relay"}}, std::nullopt, {}},
      {"scheme in capitals is explicit and fails", {{"STUN_URL", "STUN:host:3478"}}, bad("STUN:host:3478"), {}},
      {"turn without colon", {{"STUN_URL", "turn"}}, bad("turn"), {}},
      {"set but empty", {{"STUN_URL", ""}}, bad(""), {}},
      {"not trimmed", {{"STUN_URL", " stun:h"}}, bad(" stun:h"), {}},
      {"bad STUN_PORT with auto logs it first",
       {{"STUN_PORT", "abc"}},
       "Invalid STUN_PORT 'abc': invalid digit found in string",
       auto_lines("abc")},
      {"STUN_PORT too large",
       {{"STUN_PORT", "70000"}, {"STUN_URL", "none"}},
       "Invalid STUN_PORT '70000': number too large to fit in target type",
       {}},
  });
}

// PORT is validated as a 16-bit number but stored as the original text. Errors quote the raw
// value, and the STUN auto lines are already logged before PORT is rejected.
TEST(ServerConfig, PortText) {
  auto port_error = [](const std::string& v, const std::string& why) { return "Invalid PORT '" + v + "': " + why; };
  const char* empty = "cannot parse integer from empty string";
  const char* digit = "invalid digit found in string";
  const char* large = "number too large to fit in target type";
  // In "99999a" the digits exceed 65535 before the 'a' is reached, so the overflow error wins. In
  // "1a99999" the 'a' comes first and gives the digit error.
  std::vector<Row> rows = {
      {"empty", {{"PORT", ""}}, port_error("", empty), auto_lines("3478")},
      {"65536", {{"PORT", "65536"}}, port_error("65536", large), auto_lines("3478")},
      {"leading space", {{"PORT", " 80"}}, port_error(" 80", digit), auto_lines("3478")},
      {"minus one", {{"PORT", "-1"}}, port_error("-1", digit), auto_lines("3478")},
      {"plus alone", {{"PORT", "+"}}, port_error("+", digit), auto_lines("3478")},
      {"the first breaking character decides (too large)",
       {{"PORT", "99999a"}},
       port_error("99999a", large),
       auto_lines("3478")},
      {"the first breaking character decides (digit)",
       {{"PORT", "1a99999"}},
       port_error("1a99999", digit),
       auto_lines("3478")},
  };
  // A leading plus and leading zeros are accepted, and c.port keeps the text as written: "00080"
  // stays "00080", not "80".
  for (const char* ok : {"+80", "0", "65535", "00080"}) {
    rows.push_back({ok, {{"PORT", ok}}, std::nullopt, auto_lines("3478"), [ok](const ServerConfig& c) {
                      EXPECT_EQ(c.port, ok) << "kept as text";
                    }});
  }
  run(rows);
}

// Tuning numbers that fail to parse take their defaults with no extra log line, unlike PORT and
// STUN_PORT, which fail the whole parse.
TEST(ServerConfig, UnusableNumbersTakeTheirDefaultSilently) {
  std::vector<Row> rows;
  // The values cover letters, sign, exponent, inner and outer spaces, empty text, a lone plus, and
  // 2^64, one past the u64 maximum.
  for (const char* v : {"abc", "-5", "1e3", "1 0", "", "18446744073709551616", "+", " 5", "5 "}) {
    rows.push_back({v,
                    {{"MAX_CONNECTIONS", v}, {"STALE_CONNECTION_AGE_SECS", v}},
                    std::nullopt,
                    auto_lines("3478"),
                    [](const ServerConfig& c) {
                      EXPECT_EQ(c.max_connections, 500u);
                      EXPECT_EQ(c.stale_connection_age, Duration::seconds(120));
                    }});
  }
  // "+7" and "007" both parse to 7; the per-address limit of 7 does not exceed the total of 7, so
  // nothing is capped or logged.
  rows.push_back({"+7 and 007",
                  {{"MAX_CONNECTIONS", "+7"}, {"MAX_CONNECTIONS_PER_IP", "007"}},
                  std::nullopt,
                  auto_lines("3478"),
                  [](const ServerConfig& c) {
                    EXPECT_EQ(c.max_connections, 7u);
                    EXPECT_EQ(c.max_connections_per_ip, 7u);
                  }});
  // Values that are not UTF-8 count as unset. PORT keeps 8080 instead of failing, and STUN_URL
  // falls back to auto mode instead of raising a scheme error.
  rows.push_back({"value not UTF-8 counts as unset",
                  {{"PORT", "\xff"}, {"MAX_CONNECTIONS", "\xc3"}, {"STUN_URL", "\xfe"}},
                  std::nullopt,
                  auto_lines("3478"),
                  [](const ServerConfig& c) {
                    EXPECT_EQ(c.port, "8080");
                    EXPECT_EQ(c.max_connections, 500u);
                  }});
  run(rows);
}

// The boundaries tested are these. MAX_CONNECTIONS warns above 100000. The per-address limit is
// capped to MAX_CONNECTIONS only when strictly greater. The gathering timeout warns above 60. The
// overall timeout must strictly exceed the gathering timeout, and the stale age warns below 30.
// Zero fails for each of these.
TEST(ServerConfig, LimitsAndThresholds) {
  // Prepends the auto lines, since STUN is resolved and logged before the limits are checked.
  auto with_auto = [](std::vector<Event> e) { return plus(auto_lines("3478"), e); };
  run({
      {"MAX_CONNECTIONS 0", {{"MAX_CONNECTIONS", "0"}}, "MAX_CONNECTIONS must be greater than 0", auto_lines("3478")},
      {"MAX_CONNECTIONS 100000", {{"MAX_CONNECTIONS", "100000"}}, std::nullopt, auto_lines("3478")},
      {"MAX_CONNECTIONS 100001",
       {{"MAX_CONNECTIONS", "100001"}},
       std::nullopt,
       with_auto({warn("MAX_CONNECTIONS (100001) is very high, ensure server has adequate resources")})},
      {"per-address limit capped",
       {{"MAX_CONNECTIONS", "5"}, {"MAX_CONNECTIONS_PER_IP", "10"}},
       std::nullopt,
       with_auto({warn("MAX_CONNECTIONS_PER_IP (10) exceeds MAX_CONNECTIONS (5), capping to 5")}),
       [](const ServerConfig& c) { EXPECT_EQ(c.max_connections_per_ip, 5u); }},
      {"equal limits pass",
       {{"MAX_CONNECTIONS", "10"}, {"MAX_CONNECTIONS_PER_IP", "10"}},
       std::nullopt,
       auto_lines("3478")},
      {"warning stays logged before a later error",
       {{"MAX_CONNECTIONS", "200000"}, {"MAX_CONNECTIONS_PER_IP", "0"}},
       "MAX_CONNECTIONS_PER_IP must be greater than 0",
       with_auto({warn("MAX_CONNECTIONS (200000) is very high, ensure server has adequate resources")})},
      {"gathering 60",
       {{"ICE_GATHERING_TIMEOUT_SECS", "60"}, {"OVERALL_REQUEST_TIMEOUT_SECS", "90"}},
       std::nullopt,
       auto_lines("3478")},
      {"gathering 61",
       {{"ICE_GATHERING_TIMEOUT_SECS", "61"}, {"OVERALL_REQUEST_TIMEOUT_SECS", "90"}},
       std::nullopt,
       with_auto({warn("ICE_GATHERING_TIMEOUT_SECS (61) is very high, may cause slow responses")})},
      {"gathering 0",
       {{"ICE_GATHERING_TIMEOUT_SECS", "0"}},
       "ICE_GATHERING_TIMEOUT_SECS must be greater than 0",
       auto_lines("3478")},
      {"overall equal to gathering",
       {{"ICE_GATHERING_TIMEOUT_SECS", "30"}, {"OVERALL_REQUEST_TIMEOUT_SECS", "30"}},
       "OVERALL_REQUEST_TIMEOUT_SECS (30) must be greater than ICE_GATHERING_TIMEOUT_SECS (30)",
       auto_lines("3478")},
      {"overall 2 against the code default of 2",
       {{"OVERALL_REQUEST_TIMEOUT_SECS", "2"}},
       "OVERALL_REQUEST_TIMEOUT_SECS (2) must be greater than ICE_GATHERING_TIMEOUT_SECS (2)",
       auto_lines("3478")},
      {"overall 0",
       {{"OVERALL_REQUEST_TIMEOUT_SECS", "0"}},
       "OVERALL_REQUEST_TIMEOUT_SECS must be greater than 0",
       auto_lines("3478")},
      {"cleanup 0",
       {{"PERIODIC_CLEANUP_INTERVAL_SECS", "0"}},
       "PERIODIC_CLEANUP_INTERVAL_SECS must be greater than 0",
       auto_lines("3478")},
      {"stale 30", {{"STALE_CONNECTION_AGE_SECS", "30"}}, std::nullopt, auto_lines("3478")},
      {"stale 29",
       {{"STALE_CONNECTION_AGE_SECS", "29"}},
       std::nullopt,
       with_auto({warn("STALE_CONNECTION_AGE_SECS (29) is very low, may prematurely close active connections")})},
      {"stale 0",
       {{"STALE_CONNECTION_AGE_SECS", "0"}},
       "STALE_CONNECTION_AGE_SECS must be greater than 0",
       auto_lines("3478")},
  });
}

// The whole u64 range is admitted; the record keeps the seconds and deadlines saturate.
TEST(ServerConfig, HugeDurationsAreKeptWhole) {
  // The first row shows the record keeps the exact seconds while to_chrono clamps at
  // steady_clock's maximum. The second row shows a huge gathering timeout first logs its "very
  // high" warning, then fails against the default overall timeout of 30.
  run({
      {"99999999999 s time-out",
       {{"OVERALL_REQUEST_TIMEOUT_SECS", "99999999999"}, {"STALE_CONNECTION_AGE_SECS", kU64Max}},
       std::nullopt,
       auto_lines("3478"),
       [](const ServerConfig& c) {
         EXPECT_EQ(c.overall_request_timeout.as_secs(), 99999999999u);
         EXPECT_EQ(c.stale_connection_age.as_secs(), UINT64_MAX);
         EXPECT_EQ(c.overall_request_timeout.to_chrono(), std::chrono::steady_clock::duration::max());
       }},
      {"2^64-1 s gathering",
       {{"ICE_GATHERING_TIMEOUT_SECS", kU64Max}},
       "OVERALL_REQUEST_TIMEOUT_SECS (30) must be greater than ICE_GATHERING_TIMEOUT_SECS (" + kU64Max + ")",
       plus(auto_lines("3478"),
            {warn("ICE_GATHERING_TIMEOUT_SECS (" + kU64Max + ") is very high, may cause slow responses")})},
  });
}

// A range forms only when both bounds parse as 16-bit numbers. An unusable bound counts as absent,
// so the warning names the other bound as given alone, and two unusable bounds give no warning.
// Zero and min > max are errors, reported ahead of a bad PORT. A one-port range such as 5000 and
// "+5000" is accepted.
TEST(ServerConfig, IcePortRange) {
  const char* min_alone = "ICE_PORT_MIN provided without ICE_PORT_MAX. Port range restriction will be disabled.";
  const char* max_alone = "ICE_PORT_MAX provided without ICE_PORT_MIN. Port range restriction will be disabled.";
  auto no_range = [](const ServerConfig& c) { EXPECT_FALSE(c.ice_port_range); };
  run({
      {"min alone", {{"ICE_PORT_MIN", "50000"}}, std::nullopt, plus(auto_lines("3478"), {warn(min_alone)}), no_range},
      {"max unusable",
       {{"ICE_PORT_MIN", "50000"}, {"ICE_PORT_MAX", "abc"}},
       std::nullopt,
       plus(auto_lines("3478"), {warn(min_alone)}),
       no_range},
      {"max too large",
       {{"ICE_PORT_MIN", "50000"}, {"ICE_PORT_MAX", "70000"}},
       std::nullopt,
       plus(auto_lines("3478"), {warn(min_alone)}),
       no_range},
      {"min unusable",
       {{"ICE_PORT_MIN", ""}, {"ICE_PORT_MAX", "5000"}},
       std::nullopt,
       plus(auto_lines("3478"), {warn(max_alone)}),
       no_range},
      {"both unusable", {{"ICE_PORT_MIN", "x"}, {"ICE_PORT_MAX", "-1"}}, std::nullopt, auto_lines("3478"), no_range},
      {"zero and 100",
       {{"ICE_PORT_MIN", "0"}, {"ICE_PORT_MAX", "100"}},
       "ICE ports must be greater than 0",
       auto_lines("3478")},
      {"zero and zero",
       {{"ICE_PORT_MIN", "0"}, {"ICE_PORT_MAX", "0"}},
       "ICE ports must be greater than 0",
       auto_lines("3478")},
      {"min above max",
       {{"ICE_PORT_MIN", "6000"}, {"ICE_PORT_MAX", "5000"}},
       "ICE_PORT_MIN (6000) cannot be greater than ICE_PORT_MAX (5000)",
       auto_lines("3478")},
      {"ICE error comes before PORT",
       {{"ICE_PORT_MIN", "6000"}, {"ICE_PORT_MAX", "5000"}, {"PORT", "x"}},
       "ICE_PORT_MIN (6000) cannot be greater than ICE_PORT_MAX (5000)",
       auto_lines("3478")},
      {"one-port range",
       {{"ICE_PORT_MIN", "5000"}, {"ICE_PORT_MAX", "+5000"}},
       std::nullopt,
       auto_lines("3478"),
       [](const ServerConfig& c) {
         ASSERT_TRUE(c.ice_port_range);
         EXPECT_EQ(*c.ice_port_range, (std::pair<std::uint16_t, std::uint16_t>{5000, 5000}));
       }},
  });
}

// PLATFORM_MODE is matched without regard to case. Anything else warns and falls back to
// SelfHosted, and the warning quotes the value lower-cased but untrimmed, with lower-casing
// reaching past ASCII. NAT_1TO1_IP counts as absent only when empty; otherwise it is kept byte for
// byte, leading space included.
TEST(ServerConfig, PlatformModeAndNat) {
  auto invalid = [](const std::string& v) { return warn("Invalid PLATFORM_MODE '" + v + "', defaulting to 'self'"); };
  auto mode = [](PlatformMode m) { return [m](const ServerConfig& c) { EXPECT_EQ(c.platform_mode, m); }; };
  run({
      {"WEB", {{"PLATFORM_MODE", "WEB"}}, std::nullopt, auto_lines("3478"), mode(PlatformMode::Web)},
      {"Self", {{"PLATFORM_MODE", "Self"}}, std::nullopt, auto_lines("3478"), mode(PlatformMode::SelfHosted)},
      {"empty",
       {{"PLATFORM_MODE", ""}},
       std::nullopt,
       plus(auto_lines("3478"), {invalid("")}),
       mode(PlatformMode::SelfHosted)},
      {"trailing space",
       {{"PLATFORM_MODE", "Web "}},
       std::nullopt,
       plus(auto_lines("3478"), {invalid("web ")}),
       mode(PlatformMode::SelfHosted)},
      {"lower-cased beyond ASCII",
       {{"PLATFORM_MODE",
         "W\xc3\x89"
         "B"}},
       std::nullopt,
       plus(auto_lines("3478"), {invalid("w\xc3\xa9"
                                         "b")}),
       mode(PlatformMode::SelfHosted)},
      {"dotted capital I and final sigma",
       {{"PLATFORM_MODE", "\xc4\xb0\xce\xa3\xce\xa3"}},
       std::nullopt,
       plus(auto_lines("3478"), {invalid("i\xcc\x87\xcf\x83\xcf\x82")}),
       mode(PlatformMode::SelfHosted)},
      {"NAT empty is absent",
       {{"NAT_1TO1_IP", ""}},
       std::nullopt,
       auto_lines("3478"),
       [](const ServerConfig& c) { EXPECT_FALSE(c.nat_1to1_ip); }},
      {"NAT kept as written",
       {{"NAT_1TO1_IP", " auto"}},
       std::nullopt,
       auto_lines("3478"),
       [](const ServerConfig& c) { EXPECT_EQ(c.nat_1to1_ip, " auto"); }},
  });
}

// Every summary line must be Info under the server's target. The parsed record shows the
// per-address limit already capped from 10 to 5.
TEST(ServerConfig, SummaryLines) {
  auto summary = [](const ServerConfig& c) {
    platform::log::Capture capture;
    c.log_summary();
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.level, Level::Info);
      EXPECT_EQ(r.target, "webrtc_udp_test_server");
    }
    return capture.messages();
  };
  // Dereferencing the result assumes this environment parses successfully.
  ServerConfig c = *ServerConfig::from_lookup([](const std::string& key) -> std::optional<std::string> {
    static const std::map<std::string, std::string> env = {{"PLATFORM_MODE", "web"},         {"MAX_CONNECTIONS", "5"},
                                                           {"MAX_CONNECTIONS_PER_IP", "10"}, {"NAT_1TO1_IP", "auto"},
                                                           {"ICE_PORT_MIN", "40000"},        {"ICE_PORT_MAX", "40010"}};
    auto it = env.find(key);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  c.port = "4001";  // the host writes the bound port before the summary
  EXPECT_EQ(summary(c), (std::vector<std::string>{
                            "=== Server Configuration ===",
                            "Platform Mode: Web (Public web service with stricter limits)",
                            "HTTP Port: 4001",
                            "STUN Server: Enabled on port 3478 (UDP)",
                            "STUN URL for clients: stun:127.0.0.1:3478",
                            "Max Connections: 5",
                            "Max Connections Per IP: 5",
                            "ICE Gathering Timeout: 2s",
                            "Overall Request Timeout: 30s",
                            "Periodic Cleanup Interval: 5s",
                            "Stale Connection Age: 120s",
                            "NAT 1-to-1 Mapping: auto",
                            "ICE Port Range: 40000 - 40010 (UDP)",
                            "============================",
                        }));

  // A default-constructed ServerConfig carries the same values as an empty environment. With STUN
  // disabled the URL line is omitted, no NAT value omits the NAT line, and no range prints
  // "Unlimited".
  ServerConfig off;
  off.stun_enabled = false;
  off.stun_url = "";
  EXPECT_EQ(summary(off), (std::vector<std::string>{
                              "=== Server Configuration ===",
                              "Platform Mode: SelfHosted (Self-hosted with infinite test support)",
                              "HTTP Port: 8080",
                              "STUN Server: Disabled (LAN-only mode)",
                              "Max Connections: 500",
                              "Max Connections Per IP: 10",
                              "ICE Gathering Timeout: 2s",
                              "Overall Request Timeout: 30s",
                              "Periodic Cleanup Interval: 5s",
                              "Stale Connection Age: 120s",
                              "ICE Port Range: Unlimited (OS-managed)",
                              "============================",
                          }));
}
