// ctest labels: tsan
// Offer processing over the fake stack: each row of the failure table, both limits under
// racing offers, a caller that gives up at each wait, and the arming of the gathering
// signal.
#include "engine/offer.hpp"

#include "async/task.hpp"
#include "engine_support.hpp"

#include <regex>

namespace {

using namespace engine_test;
namespace rtc = platform::rtc;
using engine::OfferResult;
using engine::SdpType;

engine::RTCSessionDescription offer_of(std::string sdp = "v=0\r\nfake-offer\r\n", SdpType type = SdpType::offer) {
  return {type, std::move(sdp)};
}

struct OfferFixture : ::testing::Test {
  explicit OfferFixture(engine::ServerConfig config = test_config()) : h(std::move(config)) {}

  OfferResult offer(const std::string& ip = "192.168.1.7", engine::RTCSessionDescription desc = offer_of()) {
    return h.run(engine::process_offer(h.engine, std::move(desc), ip));
  }
  async::Task<OfferResult> start(const std::string& ip = "192.168.1.7",
                                 engine::RTCSessionDescription desc = offer_of()) {
    return async::spawn(h.runtime.executor(), engine::process_offer(h.engine, std::move(desc), ip));
  }
  async::JoinResult<OfferResult> join(async::Task<OfferResult>& task) { return h.run(task.join()); }

  static void expect_error(const OfferResult& r, std::uint16_t status, const std::string& message) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().message, message);
  }

  // Lines that name a connection id.
  std::vector<std::string> lines_with_an_id() {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::vector<std::string> out;
    for (auto& m : capture.messages()) {
      if (std::regex_search(m, uuid)) out.push_back(m);
    }
    return out;
  }

  // The id of the last peer connection created, from its log line.
  std::string created_id() {
    const std::string prefix = "New PeerConnection created: ";
    std::string id;
    for (auto& m : capture.messages()) {
      if (m.rfind(prefix, 0) == 0) id = m.substr(prefix.size(), m.find(" from IP") - prefix.size());
    }
    return id;
  }

  Harness h;
  Capture capture;
};

TEST_F(OfferFixture, SuccessLeavesTheAttachedEntry) {
  h.api->prepare([](fake::PeerConnection& pc) {
    pc.script.gathering_after_local = rtc::IceGatheringState::Complete;
    pc.remote_gate.hold();
  });
  auto task = start("192.168.1.7", offer_of("v=0\r\nmy-offer\r\n"));
  ASSERT_TRUE(eventually([&] { return h.api->last() && h.api->last()->remote_gate.arrivals() == 1; }));
  auto pc = h.api->last();
  // Attached before the remote description is set, with the callbacks in place.
  auto reserved = h.with_table([](engine::Connections& t) { return t.begin()->second; });
  EXPECT_EQ(reserved.peer_connection, pc);
  EXPECT_TRUE(pc->has_data_channel_handler());
  EXPECT_TRUE(pc->has_state_handler());
  pc->remote_gate.release();

  auto end = join(task);
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value()) << end->error().message;
  const auto& answer = **end;
  EXPECT_EQ(answer.answer.type, SdpType::answer);
  EXPECT_EQ(answer.answer.sdp, "v=0\r\nfake-answer\r\na=candidates-read:1\r\n");
  EXPECT_TRUE(std::regex_match(answer.pc_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto entry = h.entry(answer.pc_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->client_ip, "192.168.1.7");
  EXPECT_EQ(entry->peer_connection, pc);
  EXPECT_EQ(entry->channel_count->load(), 0u);
  EXPECT_EQ(entry->created_at, reserved.created_at);
  EXPECT_EQ(pc->remote()->sdp, "v=0\r\nmy-offer\r\n");
  EXPECT_EQ(pc->remote()->type, rtc::SdpType::Offer);
  EXPECT_EQ(pc->closes(), 0);
  // Gathering had finished: no handler, no wait.
  EXPECT_EQ(pc->gathering_registrations(), 0);
  EXPECT_EQ(lines_from(capture, Level::Info),
            (std::vector<std::string>{"New PeerConnection created: " + answer.pc_id + " from IP: 192.168.1.7",
                                      "ICE gathering complete for " + answer.pc_id,
                                      "Successfully created answer for " + answer.pc_id}));

  // The data-channel handler shares the entry's counter.
  auto channel = pc->announce("udp-test", 0);
  EXPECT_EQ(entry->channel_count->load(), 1u);
  channel->deliver(R"({"seq":1,"timestamp":2})");
  EXPECT_EQ(channel->sent(), std::vector<std::string>{R"({"seq":1,"timestamp":2,"s_rx":1})"});
}

TEST_F(OfferFixture, IceServerOnlyWhenStunIsEnabled) {
  h.api->prepare([](fake::PeerConnection& pc) { pc.script.gathering_after_local = rtc::IceGatheringState::Complete; });
  ASSERT_TRUE(offer());
  EXPECT_TRUE(h.api->last()->config().ice_servers.empty());

  engine::ServerConfig config = test_config();
  config.stun_enabled = true;
  config.stun_url = "stun:127.0.0.1:3478";
  Harness with_stun(config);
  with_stun.api->prepare(
      [](fake::PeerConnection& pc) { pc.script.gathering_after_local = rtc::IceGatheringState::Complete; });
  ASSERT_TRUE(with_stun.run(engine::process_offer(with_stun.engine, offer_of(), "10.0.0.1")));
  const auto& servers = with_stun.api->last()->config().ice_servers;
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(servers[0].username, "");
  EXPECT_EQ(servers[0].credential, "");
}

TEST_F(OfferFixture, SizeAndTypeAreTestedFirst) {
  h.api->prepare([](fake::PeerConnection& pc) { pc.script.gathering_after_local = rtc::IceGatheringState::Complete; });
  ASSERT_TRUE(offer("10.0.0.1", offer_of(std::string(65536, 'v'))));
  EXPECT_EQ(h.size(), 1u);
  capture.clear();

  expect_error(offer("10.0.0.1", offer_of(std::string(65537, 'v'))), 400, "SDP exceeds maximum size");
  EXPECT_TRUE(has_line(capture, Level::Warn, "SDP too large: 65537 bytes from 10.0.0.1"));
  // Size before type.
  expect_error(offer("10.0.0.1", offer_of(std::string(70000, 'v'), SdpType::answer)), 400, "SDP exceeds maximum size");
  struct TypeCase {
    SdpType type;
    const char* name;
  };
  int from = 2;  // an address each: one address's lines of a kind are limited
  for (auto [type, name] : {TypeCase{SdpType::answer, "Answer"}, TypeCase{SdpType::pranswer, "Pranswer"},
                            TypeCase{SdpType::rollback, "Rollback"}, TypeCase{SdpType::Unspecified, "Unspecified"}}) {
    expect_error(offer("10.0.0." + std::to_string(from++), offer_of("v=0\r\n", type)), 400,
                 "Invalid SDP type, expected 'offer'");
    EXPECT_TRUE(has_line(capture, Level::Warn, std::string("Received invalid SDP type: ") + name));
  }
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.api->attempts(), 1);
  EXPECT_TRUE(lines_with_an_id().empty());
}

// Offers that succeed unless a limit refuses them: at most `kMax` connections, `kPerIp`
// from one address.
template <std::uint64_t kMax, std::uint64_t kPerIp>
struct LimitsFixture : OfferFixture {
  static engine::ServerConfig config() {
    auto c = test_config();
    c.max_connections = kMax;
    c.max_connections_per_ip = kPerIp;
    return c;
  }
  LimitsFixture() : OfferFixture(config()) {
    h.api->prepare(
        [](fake::PeerConnection& pc) { pc.script.gathering_after_local = rtc::IceGatheringState::Complete; });
  }
};
using LimitFixture = LimitsFixture<20, 10>;

TEST_F(LimitFixture, GlobalLimitCountsReservationsToo) {
  for (int i = 0; i < 19; ++i) {
    auto pc = i % 2 ? std::make_shared<fake::PeerConnection>(rtc::Configuration{}) : nullptr;
    h.insert("r" + std::to_string(i), "10.1.0." + std::to_string(i), pc);
  }
  ASSERT_TRUE(offer("10.9.9.9"));  // one place left
  expect_error(offer("10.9.9.8"), 503, "Server at capacity, try again later");
  EXPECT_TRUE(has_line(capture, Level::Warn, "Connection limit reached (20/20)"));
  EXPECT_EQ(h.size(), 20u);
  EXPECT_EQ(h.api->attempts(), 1);
}

TEST_F(LimitFixture, PerAddressLimitComparesTheTextByteForByte) {
  for (int i = 0; i < 10; ++i) {
    auto pc = i % 2 ? std::make_shared<fake::PeerConnection>(rtc::Configuration{}) : nullptr;
    h.insert("r" + std::to_string(i), "192.168.1.7", pc);
  }
  expect_error(offer("192.168.1.7"), 429, "Too many connections from your IP");
  EXPECT_TRUE(has_line(capture, Level::Warn, "Per-IP connection limit reached for 192.168.1.7 (10/10)"));
  ASSERT_TRUE(offer("192.168.1.8"));
  ASSERT_TRUE(offer("192.168.1.70"));  // a longer text with the same start

  for (int i = 0; i < 7; ++i) h.insert("v6-" + std::to_string(i), "::1");
  ASSERT_EQ(h.size(), 19u);
  ASSERT_TRUE(offer("0:0:0:0:0:0:0:1"));
  EXPECT_EQ(h.size(), 20u);
  EXPECT_TRUE(lines_with_an_id().size() == 3 * 3u);  // only the admitted offers' lines
}

// A device that opens connections and drops them at once is held to its pace, with an
// answer of its own; another address is not. The harness's clock stands still: the whole
// burst is spent at one instant, and the next place comes at the interval.
TEST_F(LimitFixture, AnAddressOpeningConnectionsTooFastIsRefusedForAWhile) {
  for (std::uint64_t i = 0; i < config().max_connections_per_ip; ++i) {
    auto r = offer("192.168.1.7");
    ASSERT_TRUE(r) << i;
    h.with_table([&](engine::Connections& t) { return t.remove(r->pc_id).has_value(); });
  }
  const auto attempts = h.api->attempts();
  expect_error(offer("192.168.1.7"), 429, "Too many new connections from your IP, retry shortly");
  EXPECT_TRUE(has_line(capture, Level::Warn,
                       "Per-IP new connection rate reached for 192.168.1.7 (10 at once, then one every 500 ms)"));
  EXPECT_EQ(h.api->attempts(), attempts);
  EXPECT_EQ(h.size(), 0u);
  ASSERT_TRUE(offer("192.168.1.8"));
  steady_ms += engine::NEW_CONNECTION_INTERVAL.count();
  EXPECT_TRUE(offer("192.168.1.7"));
  expect_error(offer("192.168.1.7"), 429, "Too many new connections from your IP, retry shortly");
}

// The burst is the per-address limit: an operator who raises it for a room behind one
// address gets every connection of the room at once.
using RaisedPerAddressLimit = LimitsFixture<1000, 1000>;
TEST_F(RaisedPerAddressLimit, AHundredAtOnceFromOneAddressAreAllServed) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(offer("192.168.1.7")) << i;
  EXPECT_EQ(h.size(), 100u);
}

TEST_F(LimitFixture, RacingOffersTakeTheLastPlaceOnce) {
  struct Race {
    std::string prefill_ip;  // "" : a different address per entry
    int prefill;
    std::uint16_t refused_status;
  };
  for (const auto& race : {Race{"", 19, 503}, Race{"172.16.0.1", 9, 429}}) {
    SCOPED_TRACE(race.refused_status);
    h.clear();
    for (int i = 0; i < race.prefill; ++i) {
      h.insert("p" + std::to_string(i), race.prefill_ip.empty() ? "10.2.0." + std::to_string(i) : race.prefill_ip);
    }
    constexpr int kOffers = 16;
    // Every offer queues behind the test's hold of the lock, then all go at once.
    auto held = h.engine->connections->try_write();
    std::vector<async::Task<OfferResult>> tasks;
    for (int i = 0; i < kOffers; ++i) {
      tasks.push_back(start(race.prefill_ip.empty() ? "10.3.0." + std::to_string(i) : race.prefill_ip));
    }
    ASSERT_TRUE(eventually([&] { return h.engine->connections->waiting() == kOffers; }));
    held.unlock();
    int admitted = 0, refused = 0;
    for (auto& task : tasks) {
      auto end = join(task);
      ASSERT_TRUE(end.has_value());
      if (end->has_value()) {
        ++admitted;
      } else {
        EXPECT_EQ(end->error().status, race.refused_status);
        ++refused;
      }
    }
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(refused, kOffers - 1);
    EXPECT_EQ(h.size(), static_cast<std::size_t>(race.prefill + 1));
  }
}

// The descriptors' room is checked after both limits, under the same lock: a refusal
// leaves the table as it was and creates nothing.
TEST(DescriptorRoom, AnOfferPastTheRoomGetsTheCreationFailure) {
  struct Case {
    std::uint64_t max_connections;
    int prefill;
    std::uint16_t status;  // 0: admitted
    const char* warn;
  };
  const Case cases[] = {
      {20, 2, 0, nullptr},
      {20, 3, 500, "File descriptor limit 1024 reached: room for 3 peer connections of 4 descriptors each"},
      {3, 3, 503, "Connection limit reached (3/3)"},  // the configured limit comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefill);
    auto config = test_config();
    config.max_connections = c.max_connections;
    Harness h(config, engine::DescriptorRoom{3, 1024, 4});
    h.api->prepare(
        [](fake::PeerConnection& pc) { pc.script.gathering_after_local = rtc::IceGatheringState::Complete; });
    Capture capture;
    for (int i = 0; i < c.prefill; ++i) h.insert("p" + std::to_string(i), "10.4.0." + std::to_string(i));
    auto r = h.run(engine::process_offer(h.engine, offer_of(), "10.5.0.1"));
    if (c.status == 0) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(h.size(), static_cast<std::size_t>(c.prefill + 1));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().message,
              c.status == 500 ? "Failed to create connection" : "Server at capacity, try again later");
    EXPECT_EQ(lines_from(capture, Level::Warn), std::vector<std::string>{c.warn});
    EXPECT_EQ(h.size(), static_cast<std::size_t>(c.prefill));
    EXPECT_EQ(h.api->attempts(), 0);
    h.clear();
  }
}

TEST_F(OfferFixture, RandomSourceFailureRefusesTheOfferOnly) {
  auto broken = [](std::span<std::uint8_t>) { return false; };
  auto r = h.run(engine::process_offer(h.engine, offer_of(), "10.0.0.1", broken));
  expect_error(r, 500, "Failed to create connection");
  auto errors = lines_from(capture, Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to generate connection id: ", 0), 0u) << errors[0];
  EXPECT_EQ(h.size(), 0u);
  EXPECT_EQ(h.api->attempts(), 0);
  // The next offer, with a working source, goes through.
  h.api->prepare([](fake::PeerConnection& pc) { pc.script.gathering_after_local = rtc::IceGatheringState::Complete; });
  EXPECT_TRUE(offer());
}

TEST_F(OfferFixture, CreationFailureRemovesTheReservation) {
  h.api->fail_with("malformed ICE server URL");
  expect_error(offer(), 500, "Failed to create connection");
  EXPECT_TRUE(has_line(capture, Level::Error, "Failed to create peer connection: malformed ICE server URL"));
  EXPECT_EQ(h.size(), 0u);
  EXPECT_EQ(lines_from(capture, Level::Info).size(), 1u);  // the error line only
}

// An offer the stack's reader refuses gets the answer a refused remote description gets,
// but no peer connection is made for it, and it takes no place; the limits still come first.
TEST_F(LimitFixture, AnOfferNoPeerConnectionCouldTakeIsRefusedBeforeOneIsMade) {
  h.api->refuse_offers("offer has no data-channel section");
  for (std::uint64_t i = 0; i <= config().max_connections_per_ip; ++i) {
    expect_error(offer("192.168.1.7"), 400, "Invalid offer SDP");
  }
  EXPECT_EQ(h.api->attempts(), 0);
  EXPECT_EQ(h.size(), 0u);
  // Nothing but the refusals' lines.
  const auto errors = lines_from(capture, Level::Info);
  ASSERT_EQ(errors.size(), config().max_connections_per_ip + 1);
  for (const auto& e : errors) {
    EXPECT_TRUE(std::regex_match(
        e, std::regex("Failed to set remote description \\([0-9a-f-]{36}\\): offer has no data-channel section")))
        << e;
  }

  // The limits' answers are as they were.
  for (int i = 0; i < 10; ++i) h.insert("r" + std::to_string(i), "192.168.1.9");
  expect_error(offer("192.168.1.9"), 429, "Too many connections from your IP");
  for (int i = 10; i < 20; ++i) h.insert("r" + std::to_string(i), "10.6.0." + std::to_string(i));
  expect_error(offer("192.168.1.10"), 503, "Server at capacity, try again later");
  h.clear();

  // None of the refused ones took a place of the address's pace.
  h.api->refuse_offers_no_more();
  for (std::uint64_t i = 0; i < config().max_connections_per_ip; ++i) {
    auto r = offer("192.168.1.7");
    ASSERT_TRUE(r) << i;
    h.with_table([&](engine::Connections& t) { return t.remove(r->pc_id).has_value(); });
  }
}

// The lines one address's offers and connections make: its first 30 as they are, then
// counted and told in a summary that names the address; another address's first lines
// meanwhile are written as they are. The harness's clock stands still, so the address's
// budget never grows back.
using FloodFixture = LimitsFixture<100, 100>;

TEST_F(FloodFixture, LinesOfOneAddressAreLimitedAndAnotherKeepsItsOwn) {
  const struct {
    const char* name;
    std::function<OfferResult(const std::string& ip)> offer;
    int offers;
    std::string line;  // with "{ip}" for the address; "{id}": any connection id
    std::size_t written;
  } cases[] = {
      {"oversized offers (a line each)",
       [&](const std::string& ip) { return offer(ip, offer_of(std::string(65537, 'v'))); }, 40,
       "SDP too large: 65537 bytes from {ip}", 30},
      {"accepted offers and their closed connections (three lines each)",
       [&](const std::string& ip) {
         auto r = offer(ip);
         if (r) h.with_table([&](engine::Connections& t) { return t.remove(r->pc_id).has_value(); });
         return r;
       },
       20, "New PeerConnection created: {id} from IP: {ip}", 10},
  };
  auto pattern = [](std::string line, const std::string& ip) {
    line = std::regex_replace(line, std::regex("[.()]"), "\\$&");
    line = std::regex_replace(line, std::regex("\\{ip\\}"), std::regex_replace(ip, std::regex("\\."), "\\."));
    return std::regex(std::regex_replace(line, std::regex("\\{id\\}"), "[0-9a-f-]{36}"));
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string flooding = "192.168.4." + std::to_string(++n), other = "192.168.5." + std::to_string(n);
    capture.clear();
    for (int i = 0; i < c.offers; ++i) c.offer(flooding);
    c.offer(other);
    h.engine->client_lines->flush();
    std::vector<std::string> of_flooding, of_other, summaries;
    for (const auto& m : capture.messages()) {
      if (std::regex_match(m, pattern(c.line, flooding))) of_flooding.push_back(m);
      if (std::regex_match(m, pattern(c.line, other))) of_other.push_back(m);
      const auto counted = std::to_string(static_cast<std::size_t>(c.offers) - c.written);
      if (std::regex_search(m, pattern(c.line + " (... " + counted + " more times, from {ip})", flooding))) {
        summaries.push_back(m);
      }
    }
    EXPECT_EQ(of_flooding.size(), c.written);
    EXPECT_EQ(of_other.size(), 1u);
    EXPECT_EQ(summaries.size(), 1u) << ::testing::PrintToString(capture.messages());
  }
}

TEST_F(OfferFixture, ReservationGoneAtTheAttach) {
  std::string removed;
  h.api->on_created([&](fake::PeerConnection&) {
    // As the sweep would: the reservation is older than its limit.
    h.with_table([&](engine::Connections& t) {
      removed = t.begin()->first;
      Harness::clear(t);
      return 0;
    });
  });
  expect_error(offer(), 500, "Internal state error");
  EXPECT_TRUE(has_line(capture, Level::Error, "Connection metadata missing for " + removed));
  auto pc = h.api->last();
  EXPECT_EQ(pc->closes(), 0);
  EXPECT_FALSE(pc->has_data_channel_handler());
  EXPECT_EQ(pc.use_count(), 2);  // the fake's list and this test: the engine let it go
  EXPECT_EQ(h.size(), 0u);
}

// Rows 8 to 13: the entry is removed and the peer connection closed.
TEST_F(OfferFixture, NegotiationFailuresRemoveAndClose) {
  struct Row {
    std::function<void(fake::PeerConnection&)> script;
    std::uint16_t status;
    std::string message;
    std::string line;  // after "<id>"
    Level level;
  };
  const std::vector<Row> rows = {
      {[](fake::PeerConnection& pc) { pc.script.remote = base::unexpected("no data-channel section"); }, 400,
       "Invalid offer SDP", "Failed to set remote description ({}): no data-channel section", Level::Error},
      {[](fake::PeerConnection& pc) { pc.script.answer = base::unexpected("no remote offer"); }, 500,
       "Failed to create answer", "Failed to create answer ({}): no remote offer", Level::Error},
      {[](fake::PeerConnection& pc) { pc.script.local = base::unexpected("no free port in range"); }, 500,
       "Failed to set local description", "Failed to set local description ({}): no free port in range", Level::Error},
      {[](fake::PeerConnection& pc) {
         pc.script.gathering_after_local = rtc::IceGatheringState::Complete;
         pc.script.has_local_description = false;
       },
       500, "Failed to get local description", "Failed to get local description for {}", Level::Error},
  };
  int from = 1;  // an address each: one address's lines of a kind are limited
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    capture.clear();
    h.api->prepare(row.script);
    auto r = offer("192.168.2." + std::to_string(from++));
    expect_error(r, row.status, row.message);
    auto pc = h.api->last();
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->closes(), 1);
    EXPECT_EQ(h.size(), 0u);
    std::string id = created_id();
    ASSERT_FALSE(id.empty());
    std::string expected = row.line;
    expected.replace(expected.find("{}"), 2, id);
    EXPECT_TRUE(has_line(capture, row.level, expected)) << expected;
    // The close reported Closed: the state handler's own removal finds nothing and logs.
    EXPECT_TRUE(eventually([&] { return count_lines(capture, "Cleaned up PeerConnection: " + id) == 1; }));
    EXPECT_EQ(count_lines(capture, "Error closing peer connection during cleanup: "), 0);
  }
}

TEST_F(OfferFixture, FailedCloseIsLoggedAndChangesNothingElse) {
  h.api->prepare([](fake::PeerConnection& pc) {
    pc.script.remote = base::unexpected("bad");
    pc.script.close = base::unexpected("transport already gone");
  });
  expect_error(offer(), 400, "Invalid offer SDP");
  EXPECT_EQ(count_lines(capture, "Error closing peer connection during cleanup: transport already gone"), 1);
  EXPECT_EQ(h.size(), 0u);
}

TEST_F(OfferFixture, GatheringTimeOutIsNoFailure) {
  engine::ServerConfig config = test_config();
  config.ice_gathering_timeout = async::Duration::seconds(1);
  Harness quick(config);
  auto r = quick.run(engine::process_offer(quick.engine, offer_of(), "10.0.0.1"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(has_line(capture, Level::Warn,
                       "ICE gathering timeout for " + r->pc_id + " but continuing with gathered candidates"));
  EXPECT_EQ(count_lines(capture, "ICE gathering complete for " + r->pc_id), 0);
  EXPECT_EQ(r->answer.sdp, "v=0\r\nfake-answer\r\na=candidates-read:0\r\n");
  auto pc = quick.api->last();
  EXPECT_EQ(pc->gathering_registrations(), 1);

  // A completion after the wait ended finds no receiver; nothing happens and nothing is logged.
  auto before = capture.records().size();
  pc->set_gathering(rtc::IceGatheringState::Complete);
  std::this_thread::sleep_for(50ms);  // nothing to wait for: the send is silent
  EXPECT_EQ(capture.records().size(), before);
  EXPECT_TRUE(quick.has(r->pc_id));
}

// The arming cases: each must answer with "ICE gathering complete" well before the
// (long) gathering time-out.
TEST_F(OfferFixture, GatheringSignalArming) {
  struct Case {
    const char* name;
    std::function<void(fake::PeerConnection&)> script;
    int registrations;
  };
  std::thread reporter;  // the stack's loop thread, as it were
  const std::vector<Case> cases = {
      {"complete before arming",
       [](fake::PeerConnection& pc) { pc.script.gathering_after_local = rtc::IceGatheringState::Complete; }, 0},
      {"neither new, gathering nor complete",
       [](fake::PeerConnection& pc) { pc.script.gathering_after_local = static_cast<rtc::IceGatheringState>(7); }, 0},
      {"complete between the first read and the registration",
       [](fake::PeerConnection& pc) {
         pc.script.gathering_reads = {rtc::IceGatheringState::Gathering, rtc::IceGatheringState::Complete};
       },
       1},
      {"complete after the registration, reported from another thread",
       [&reporter](fake::PeerConnection& pc) {
         pc.script.on_gathering_registered = [&reporter](fake::PeerConnection& self) {
           reporter = std::thread([&self] { self.set_gathering(rtc::IceGatheringState::Complete); });
         };
       },
       1},
      {"complete after the registration and seen by the second read too",
       [](fake::PeerConnection& pc) {
         pc.script.on_gathering_registered = [](fake::PeerConnection& self) {
           self.set_gathering(rtc::IceGatheringState::Gathering);  // not complete: spawns nothing
           self.set_gathering(rtc::IceGatheringState::Complete);
         };
       },
       1},
  };
  int from = 1;  // an address each: one address's lines of a kind are limited
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    h.api->prepare(c.script);
    auto started = std::chrono::steady_clock::now();
    auto r = offer("192.168.3." + std::to_string(from++));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(count_lines(capture, "ICE gathering complete for " + r->pc_id), 1);
    EXPECT_EQ(h.api->last()->gathering_registrations(), c.registrations);
    EXPECT_TRUE(lines_from(capture, Level::Warn).empty());
    if (reporter.joinable()) reporter.join();
  }
}

// A caller that gives up (the overall time-out) at each wait: nothing is undone.
struct DropFixture : OfferFixture {
  void abort_and_expect_cancelled(async::Task<OfferResult>& task) {
    task.abort();
    auto end = join(task);
    ASSERT_FALSE(end.has_value()) << "the operation ran to its end";
    EXPECT_TRUE(end.error().cancelled()) << end.error().what;
  }
  std::vector<std::string> errors() { return lines_from(capture, Level::Warn); }
};

TEST_F(DropFixture, AtTheAdmissionLock) {
  auto held = h.engine->connections->try_write();
  auto task = start();
  ASSERT_TRUE(eventually([&] { return h.engine->connections->waiting() == 1; }));
  abort_and_expect_cancelled(task);
  held.unlock();
  EXPECT_EQ(h.size(), 0u);
  EXPECT_EQ(h.api->attempts(), 0);
  EXPECT_TRUE(errors().empty());
}

TEST_F(DropFixture, AtTheRemovalAfterAFailedCreation) {
  async::WriteGuard<engine::Connections> held;
  h.api->fail_with("boom");
  h.api->on_attempt([&] { held = h.engine->connections->try_write(); });
  auto task = start();
  ASSERT_TRUE(eventually([&] { return h.engine->connections->waiting() == 1; }));
  ASSERT_TRUE(held);
  abort_and_expect_cancelled(task);
  held.unlock();
  EXPECT_EQ(h.size(), 1u);  // the reservation stays for the sweep
  EXPECT_FALSE(
      h.with_table([](engine::Connections& t) { return static_cast<bool>(t.begin()->second.peer_connection); }));
}

TEST_F(DropFixture, AtTheAttachLock) {
  async::WriteGuard<engine::Connections> held;
  h.api->on_created([&](fake::PeerConnection&) { held = h.engine->connections->try_write(); });
  auto task = start();
  ASSERT_TRUE(eventually([&] { return h.engine->connections->waiting() == 1; }));
  abort_and_expect_cancelled(task);
  held.unlock();
  EXPECT_EQ(h.size(), 1u);
  auto pc = h.api->last();
  EXPECT_FALSE(
      h.with_table([](engine::Connections& t) { return static_cast<bool>(t.begin()->second.peer_connection); }));
  EXPECT_EQ(pc->closes(), 0);
  EXPECT_EQ(pc.use_count(), 2);  // released by the engine, not closed
}

TEST_F(DropFixture, DuringEachNegotiationStep) {
  for (auto gate :
       {&fake::PeerConnection::remote_gate, &fake::PeerConnection::answer_gate, &fake::PeerConnection::local_gate}) {
    capture.clear();
    h.clear();
    h.api->prepare([gate](fake::PeerConnection& pc) { (pc.*gate).hold(); });
    auto task = start();
    ASSERT_TRUE(eventually([&] { return h.api->last() && (h.api->last().get()->*gate).arrivals() == 1; }));
    auto pc = h.api->last();
    abort_and_expect_cancelled(task);
    // The attached entry stays, with its callbacks, for the state handler or the sweep.
    auto entries = h.with_table([](engine::Connections& t) { return std::vector(t.begin(), t.end()); });
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.peer_connection, pc);
    EXPECT_TRUE(pc->has_data_channel_handler());
    EXPECT_TRUE(pc->has_state_handler());
    EXPECT_EQ(pc->closes(), 0);
    EXPECT_TRUE(errors().empty()) << errors().front();
    (pc.get()->*gate).release();
  }
}

TEST_F(DropFixture, WhileTheCleanupWaitsForTheLock) {
  async::WriteGuard<engine::Connections> held;
  h.api->prepare([](fake::PeerConnection& pc) {
    pc.script.remote = base::unexpected("bad offer");
    pc.remote_gate.hold();
  });
  auto task = start();
  ASSERT_TRUE(eventually([&] { return h.api->last() && h.api->last()->remote_gate.arrivals() == 1; }));
  held = h.engine->connections->try_write();
  ASSERT_TRUE(held);
  h.api->last()->remote_gate.release();
  ASSERT_TRUE(eventually([&] { return h.engine->connections->waiting() == 1; }));
  abort_and_expect_cancelled(task);
  held.unlock();
  EXPECT_EQ(h.size(), 1u);  // nothing removed
  EXPECT_EQ(h.api->last()->closes(), 0);
}

TEST_F(DropFixture, WhileTheCleanupWaitsForTheClose) {
  h.api->prepare([](fake::PeerConnection& pc) {
    pc.script.remote = base::unexpected("bad offer");
    pc.close_gate.hold();
  });
  auto task = start();
  ASSERT_TRUE(eventually([&] { return h.api->last() && h.api->last()->close_gate.arrivals() == 1; }));
  abort_and_expect_cancelled(task);
  EXPECT_EQ(h.size(), 0u);  // removed before the close began
  EXPECT_EQ(count_lines(capture, "Error closing peer connection during cleanup: operation cancelled"), 0);
  h.api->last()->close_gate.release();
}

TEST_F(DropFixture, DuringTheGatheringWait) {
  auto task = start();
  ASSERT_TRUE(eventually([&] { return h.api->last() && h.api->last()->gathering_registrations() == 1; }));
  abort_and_expect_cancelled(task);
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.api->last()->closes(), 0);
  EXPECT_TRUE(errors().empty());
}

}  // namespace
