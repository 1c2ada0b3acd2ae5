/*
 * Checks the engine's shared state: connection ids as random version-4 UUID text, the Connections
 * admission rules, entry age, the lock-guarded ConnectionTable under concurrent offers, the state
 * built at start, and the port and shutdown channels. Admission goes through reserve, which
 * refuses with a reason and a count when the global limit, the per-address limit or the
 * per-address pace is exceeded. Calls to remove, unreserve and insert change what later
 * reservations see. Times come from a ManualWallClock installed by ScopedWallClock, or as an
 * explicit time passed to reserve.
 */
#include "engine/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "engine/channels.hpp"
#include "engine/connection_id.hpp"
#include "engine_testing/fake_rtc.hpp"

using engine::Connections;
using platform::async::ManualWallClock;
using platform::async::ScopedWallClock;
using platform::async::WallTime;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// A thousand ids all match lowercase 8-4-4-4-12 hex, with 4 as the version digit and 8, 9, a or b
// as the variant digit, and none repeats.
TEST(ConnectionId, RandomVersionFourInLowerCase) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = engine::new_connection_id();
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ConnectionId, VersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  // All-ones input shows which bits are forced: the version nibble becomes 4 and the variant digit
  // b, so the top two variant bits become 10 and the rest pass through.
  EXPECT_EQ(engine::format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(engine::format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
  // Apart from those two digits the bytes pass through: cd becomes 4d and 01 becomes 81.
  EXPECT_EQ(engine::format_uuid_v4(
                {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
            "01234567-89ab-4def-8123-456789abcdef");
}

TEST(ConnectionId, FailingRandomSourceIsAnError) {
  // The injected random source fails by returning false, so no id is produced.
  auto id = engine::new_connection_id([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "the system random source failed");
}

// The offer road's admission: both limits, reservations included, exact address text.
TEST(Connections, GlobalAndPerAddressLimits) {
  Connections table;
  // 499 reservations spread over 250 addresses (i % 250), at most two per address, so only the
  // global limit of 500 can bind.
  for (int i = 0; i < 499; ++i) {
    ASSERT_TRUE(table.reserve("id" + std::to_string(i), "10.0.0." + std::to_string(i % 250), 500, 10));
  }
  EXPECT_TRUE(table.reserve("last", "10.9.9.9", 500, 10));
  auto full = table.reserve("one-more", "10.9.9.10", 500, 10);
  ASSERT_FALSE(full) << "500 reservations without a peer connection still fill the table";
  EXPECT_EQ(full.error().reason, Connections::Refusal::AtCapacity);
  EXPECT_EQ(full.error().count, 500u);
  EXPECT_EQ(table.size(), 500u);
  EXPECT_TRUE(table.remove("id0"));
  // Freeing one place admits a new reservation.
  EXPECT_TRUE(table.reserve("again", "10.9.9.10", 500, 10));

  Connections small;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(small.reserve("a" + std::to_string(i), "192.168.1.7", 500, 10));
  // Ten reservations from one address reach its limit; the eleventh is refused with that limit as
  // its count, while another address is still admitted.
  auto eleventh = small.reserve("a10", "192.168.1.7", 500, 10);
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().reason, Connections::Refusal::AddressAtLimit);
  EXPECT_EQ(eleventh.error().count, 10u);
  EXPECT_TRUE(small.reserve("b", "192.168.1.8", 500, 10));
  // Counted by exact text, never parsed.
  for (const char* other : {"::1", "127.0.0.1", "192.168.1.70", "192.168.1.7 "}) {
    EXPECT_TRUE(small.reserve(other, other, 500, 10)) << other;
  }
  EXPECT_EQ(small.count_for_ip("192.168.1.7"), 10u);
}

// New connections of one address: a burst, then one per interval, whatever the closes
// in between; the pace of each address its own. Each row: the times of the offers (the
// connection closed before the next) and which are refused.
TEST(Connections, NewConnectionsOfAnAddressAreHeldToAPace) {
  using Clock = Connections::Clock;
  // One scenario: offer times relative to t0, which offers are refused, and the per-address limit,
  // which also sets the burst size.
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> at;
    std::vector<bool> refused;  // by offer; missing: admitted
    std::uint64_t per_ip = 10;  // the burst
  };
  // every(step, n) gives n times: 0, step, 2 step, and so on.
  auto every = [](std::chrono::milliseconds step, int n) {
    std::vector<std::chrono::milliseconds> at;
    for (int i = 0; i < n; ++i) at.push_back(step * i);
    return at;
  };
  std::vector<bool> burst_then_refused(10, false);
  burst_then_refused.push_back(true);
  std::vector<bool> refused_then_one(12, false);
  refused_then_one[10] = true;
  // Together the rows fix the pace: ten at once, then one place per 500 ms, since an offer at 499
  // ms is refused and one at 500 ms admitted. Offers 500 ms apart never run out, and 5000 ms of
  // quiet (ten intervals) restores all ten. The largest uint64 limit must admit all 50 offers.
  const Case cases[] = {
      {"a page restarting its test every second for ten minutes", every(1000ms, 600), {}},
      {"restarting twice a second", every(500ms, 600), {}},
      {"a burst of ten at once, the eleventh refused", std::vector<std::chrono::milliseconds>(11, 0ms),
       burst_then_refused},
      {"past the burst, one every half second",
       {0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 499ms, 500ms},
       refused_then_one},
      {"a quiet spell gives the whole burst back",
       [] {
         std::vector<std::chrono::milliseconds> at(10, 0ms);
         at.insert(at.end(), 10, 5000ms);
         return at;
       }(),
       {}},
      {"a raised per-address limit raises the burst", std::vector<std::chrono::milliseconds>(101, 0ms),
       [] {
         std::vector<bool> refused(100, false);
         refused.push_back(true);
         return refused;
       }(),
       100},
      {"a limit past any burst the clock can hold",
       std::vector<std::chrono::milliseconds>(50, 0ms),
       {},
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connections table;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      const std::string id = "c" + std::to_string(i);
      // Each offer passes its own time, so the pace is judged against t0 plus the row's offset,
      // not the real clock.
      auto r = table.reserve(id, "192.168.1.7", 500, c.per_ip, t0 + c.at[i]);
      const bool refused = i < c.refused.size() && c.refused[i];
      ASSERT_EQ(!r, refused) << "offer " << i << " at " << c.at[i].count() << " ms";
      // Every refusal here must be AddressTooFast, because each connection is removed before the
      // next offer, so the open count never nears the limit.
      if (!r) {
        EXPECT_EQ(r.error().reason, Connections::Refusal::AddressTooFast);
      }
      table.remove(id);  // closed at once: only the pace holds the address back
    }
  }

  // Another address has a pace of its own; a reservation given back gives its place back.
  Connections table;
  const auto t0 = Clock::now();
  // Ten reservations at t0 use up the burst; with nine removed only one is open, yet the pace
  // still refuses a10.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(table.reserve("a" + std::to_string(i), "192.168.1.7", 500, 10, t0));
  for (int i = 0; i < 9; ++i) table.remove("a" + std::to_string(i));  // closed: their places stay taken
  EXPECT_FALSE(table.reserve("a10", "192.168.1.7", 500, 10, t0));
  EXPECT_TRUE(table.reserve("b", "192.168.1.8", 500, 10, t0));
  // unreserve gives a pace place back once, and a second call for the same id returns false; the
  // returned place admits a11 at the same instant.
  EXPECT_TRUE(table.unreserve("a9", t0));
  EXPECT_FALSE(table.unreserve("a9", t0));
  EXPECT_TRUE(table.reserve("a11", "192.168.1.7", 500, 10, t0));
  // The count of open connections is told before the pace.
  table.remove("a11");
  // Ten entries inserted directly, without reserve, fill the address's open count.
  for (int i = 0; i < 10; ++i) {
    engine::ConnectionEntry open;
    open.client_ip = "192.168.1.7";
    table.insert("open" + std::to_string(i), std::move(open));
  }
  auto refused = table.reserve("a12", "192.168.1.7", 500, 10, t0);
  ASSERT_FALSE(refused);
  // With both the open count and the pace exhausted, the refusal names the open count.
  EXPECT_EQ(refused.error().reason, Connections::Refusal::AddressAtLimit);
}

TEST(Connections, ReservationAttachAndRemoval) {
  // Wall time is pinned so that created_at can be compared exactly.
  ManualWallClock clock(WallTime(std::chrono::seconds(1'000'000)));
  ScopedWallClock use(clock);
  Connections table;
  ASSERT_TRUE(table.reserve("pc", "1.2.3.4", 500, 10));
  auto* entry = table.find("pc");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->client_ip, "1.2.3.4");
  EXPECT_EQ(entry->channel_count->load(), 0u);
  EXPECT_EQ(entry->peer_connection, nullptr);
  EXPECT_EQ(entry->created_at, WallTime(std::chrono::seconds(1'000'000)));

  auto pc = std::make_shared<fake::PeerConnection>(platform::rtc::Configuration{});
  entry->peer_connection = pc;
  auto channels = entry->channel_count;  // the clone the channel callbacks keep
  channels->fetch_add(2);
  // The copied pointer shares the counter, so increments through it show through the table's
  // entry.
  EXPECT_EQ(table.find("pc")->channel_count->load(), 2u);

  auto removed = table.remove("pc");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->peer_connection, pc);
  EXPECT_EQ(pc->closes(), 0) << "removal never closes the peer connection";
  EXPECT_FALSE(table.remove("pc")) << "a second removal finds nothing";
  EXPECT_EQ(table.find("pc"), nullptr);
  EXPECT_TRUE(table.empty());
}

TEST(Connections, AgeIsZeroWhenTheClockWentBack) {
  engine::ConnectionEntry entry;
  entry.created_at = WallTime(std::chrono::seconds(100));
  // Created at 100 s, asked at 130 s gives 30 s; asked at 90 s, before creation, gives zero
  // instead of minus 10 s.
  EXPECT_EQ(engine::age(entry, WallTime(std::chrono::seconds(130))), std::chrono::seconds(30));
  EXPECT_EQ(engine::age(entry, WallTime(std::chrono::seconds(90))), std::chrono::nanoseconds::zero());
}

// Two offers can never both take the last free place: admission and insert happen under
// one write lock.
TEST(ConnectionTable, ConcurrentReservationsRespectTheLimit) {
  // 64 offers over four addresses, 16 each, with a global limit of 20 and a per-address limit of
  // 4, so exactly 16 fit and the global limit is never reached.
  platform::async::Runtime rt(4);
  engine::ConnectionTable table;
  std::atomic<int> admitted{0};
  platform::async::block_on(rt, [&]() -> asio::awaitable<void> {
    std::vector<platform::async::Task<void>> offers;
    for (int i = 0; i < 64; ++i) {
      offers.push_back(rt.spawn([&, i]() -> asio::awaitable<void> {
        auto id = engine::new_connection_id();
        // The write guard covers both the admission check and the insert inside reserve, so two
        // offers cannot both take the last free place.
        auto guard = co_await table.write();
        if (guard->reserve(*id, "10.0.0." + std::to_string(i % 4), 20, 4)) ++admitted;
      }));
    }
    for (auto& o : offers) co_await o.join();
    auto view = co_await table.read();
    EXPECT_EQ(view->size(), 16u);
    for (int a = 0; a < 4; ++a) EXPECT_EQ(view->count_for_ip("10.0.0." + std::to_string(a)), 4u);
  });
  EXPECT_EQ(admitted.load(), 16);
}

TEST(EngineState, FreshStateHasAnEmptyTableAndItsStartTime) {
  ManualWallClock clock(WallTime(std::chrono::seconds(5000)));
  ScopedWallClock use(clock);
  auto api = std::make_shared<fake::Api>();
  engine::ServerConfig config;
  config.port = "4001";
  // Copies the config, stores the api pointer, stamps start_time from the pinned clock and creates
  // an empty table; each call gets a separate table.
  auto state = engine::make_engine_state(api, config);
  config.port = "changed later";
  EXPECT_EQ(state->config.port, "4001") << "the state keeps its own copy";
  EXPECT_EQ(state->api, api);
  EXPECT_EQ(state->start_time, WallTime(std::chrono::seconds(5000)));
  ASSERT_NE(state->connections, nullptr);
  EXPECT_TRUE(state->connections->try_read()->empty());

  auto next = engine::make_engine_state(api, config);
  EXPECT_NE(next->connections, state->connections) << "a new start gets a new table";
}

TEST(Channels, PortAndShutdownSignals) {
  platform::async::Runtime rt(2);
  platform::async::block_on(rt, [&]() -> asio::awaitable<void> {
    auto [port_tx, port_rx] = engine::port_channel();
    std::move(port_tx).send(4001);
    auto port = co_await port_rx.recv();
    EXPECT_TRUE(port.has_value() && *port == 4001);

    auto [failed_tx, failed_rx] = engine::port_channel();
    { auto dropped = std::move(failed_tx); }  // the start failed before a port was bound
    // A sender dropped without sending makes recv yield an empty optional.
    EXPECT_FALSE((co_await failed_rx.recv()).has_value());

    auto [shutdown_tx, shutdown_rx] = engine::shutdown_channel();
    { auto dropped = std::move(shutdown_tx); }  // a dropped sender stops the server too
    auto stop = co_await shutdown_rx.recv();
    EXPECT_FALSE(stop.has_value());
  });
}
