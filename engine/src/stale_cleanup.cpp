/*
 * Removes stale entries from the connection table and closes their peer connections.
 * run_periodic_cleanup calls sweep on every interval. sweep picks the stale ids and removes them
 * under one write lock. With the lock released, it spawns a detached close for each removed peer
 * connection and logs the removal. remove_and_close_connection does the same for one entry when an
 * offer fails, but it waits for the close instead of detaching it.
 */
#include "engine/stale_cleanup.hpp"

#include "async/interval.hpp"
#include "async/task.hpp"
#include "cancellation.hpp"
#include "engine_log.hpp"
#include "async/runtime_executor.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine {

using detail::engine_log;
namespace rtc = platform::rtc;
namespace async = platform::async;

namespace {

// age > limit, for a limit of whole seconds up to 2^64-1: seconds first, then the fraction.
bool older_than(std::chrono::nanoseconds age, async::Duration limit) {
  // Comparing whole seconds as integers avoids a nanosecond count for huge limits. Example: with a
  // 30 s limit, an age of 30.2 s has equal seconds and a nonzero fraction, so it is older; exactly
  // 30.0 s is not.
  const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
  if (secs != limit.as_secs()) return secs > limit.as_secs();
  return age % std::chrono::seconds(1) > std::chrono::nanoseconds::zero();
}

bool is_stale(const ConnectionEntry& entry, const ServerConfig& config, async::WallTime now) {
  const auto age = async::elapsed_since(entry.created_at, now);
  if (!entry.peer_connection) {
    // Whole seconds, the fraction dropped: removed from an age of 31 s on.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count()) >
           RESERVATION_MAX_AGE_SECS;
  }
  const auto state = entry.peer_connection->connection_state();
  // Disconnected, Failed and Closed connections are stale at any age.
  if (state == rtc::PeerConnectionState::Disconnected || state == rtc::PeerConnectionState::Failed ||
      state == rtc::PeerConnectionState::Closed) {
    return true;
  }
  if (!older_than(age, config.stale_connection_age)) return false;
  // A self-hosted server lets a connected test run as long as it likes.
  return config.platform_mode == PlatformMode::Web || state != rtc::PeerConnectionState::Connected;
}

// `fixed_now`: the reading to use; without one the wall clock is read under the lock.
boost::asio::awaitable<void> sweep(std::shared_ptr<const EngineState> engine,
                                   std::optional<async::WallTime> fixed_now) {
  // Removed entries are kept past the lock, so their peer connections are closed and logged
  // outside it.
  std::vector<std::pair<std::string, ConnectionEntry>> removed;
  {
    auto table = co_await engine->connections->write();
    // The clock is read after the lock is taken, so the wait for the lock does not age the entries
    // less.
    const auto now = fixed_now ? *fixed_now : async::wall_now();
    std::vector<std::string> picked;
    for (const auto& [id, entry] : *table) {
      if (is_stale(entry, engine->config, now)) picked.push_back(id);
    }
    // Returning here releases the lock and logs nothing.
    if (picked.empty()) co_return;
    engine_log().info("Periodic cleanup removing {} stale connections", picked.size());
    removed.reserve(picked.size());
    for (auto& id : picked) {
      if (auto entry = table->remove(id)) removed.emplace_back(std::move(id), std::move(*entry));
    }
  }
  auto current = co_await boost::asio::this_coro::executor;
  auto executor = async::runtime_executor(current);
  // Each close runs as its own detached task, so a slow close holds up neither the sweep nor the
  // next entry.
  for (auto& [id, entry] : removed) {
    if (entry.peer_connection)
      async::spawn(executor, close_stale_peer_connection(std::move(entry.peer_connection))).detach();
    engine->client_lines->info(entry.client_ip, "Cleaned up stale connection: {}", id);
    // Resetting the entry releases its remaining members now rather than when the vector is
    // destroyed at the end of the sweep.
    entry = {};
  }
}

}  // namespace

// A failed close is only logged, because the entry is already gone from the table.
boost::asio::awaitable<void> close_stale_peer_connection(std::shared_ptr<rtc::PeerConnection> pc) {
  auto closed = co_await pc->close();
  if (!closed) {
    engine_log().warn("Error closing peer connection during cleanup: {}", closed.error());
  }
}

boost::asio::awaitable<void> remove_and_close_connection(const std::shared_ptr<const EngineState>& engine,
                                                         const std::string& connection_id,
                                                         const std::shared_ptr<rtc::PeerConnection>& pc) {
  {
    auto table = co_await engine->connections->write();
    table->remove(connection_id);
  }
  // Unlike the sweep, this close is awaited, so the failing offer returns only after the close
  // ends.
  auto closed = co_await pc->close();
  if (!closed) {
    // The caller gave up during the close: the wait ends here, unreported.
    co_await detail::stop_if_cancelled();
    engine_log().warn("Error closing peer connection during cleanup: {}", closed.error());
  }
}

// Runs a single sweep with a fixed time instead of reading the clock.
boost::asio::awaitable<void> sweep_stale_connections(std::shared_ptr<const EngineState> engine, async::WallTime now) {
  co_await sweep(std::move(engine), now);
}

boost::asio::awaitable<void> run_periodic_cleanup(std::shared_ptr<const EngineState> engine) {
  auto executor = co_await boost::asio::this_coro::executor;
  async::Interval every(executor, engine->config.periodic_cleanup_interval);
  for (;;) {
    co_await every.tick();
    co_await sweep(engine, std::nullopt);
  }
}

}  // namespace engine
