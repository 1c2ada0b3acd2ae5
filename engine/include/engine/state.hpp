#pragma once
// One running server's shared state: its configuration, the WebRTC API object, its start
// time and the connection table.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/rwlock.hpp"
#include "async/wall_clock.hpp"
#include "base/result.hpp"
#include "engine/client_lines.hpp"
#include "engine/config.hpp"
#include "engine/data_channel.hpp"
#include "engine/runtime_hop.hpp"
#include "rtc/api.hpp"
#include "rtc/peer_connection.hpp"

namespace engine {

struct ConnectionEntry {
  std::string client_ip;  // compared byte for byte, never parsed
  // Admitted, not yet closed data channels; shared with the channel callbacks, which change
  // it without the table's lock.
  SharedCounter channel_count = make_shared_counter();
  // Absent (null) from the reservation until offer processing attaches it; set once.
  std::shared_ptr<platform::rtc::PeerConnection> peer_connection;
  platform::async::WallTime created_at;
};

// now - created_at, or zero when created_at lies in the future (the clock was set back).
inline std::chrono::nanoseconds age(const ConnectionEntry& entry, platform::async::WallTime now) {
  return platform::async::elapsed_since(entry.created_at, now);
}

// New connections one client address may open: as many at once as it may hold
// (max_connections_per_ip), then one every NEW_CONNECTION_INTERVAL. A page that restarts its
// test every second (a new peer connection each time) is never refused, nor one that
// restarts twice a second; a device that opens and closes connections as fast as it can is
// held to that pace, which the other testers' echoes do not feel.
inline constexpr std::chrono::milliseconds NEW_CONNECTION_INTERVAL{500};

// The table's map, reached only through the table's lock.
class Connections {
 public:
  using Map = std::unordered_map<std::string, ConnectionEntry>;
  using Clock = std::chrono::steady_clock;

  enum class Refusal {
    AtCapacity,      // the table holds max_connections entries or more
    AddressAtLimit,  // max_connections_per_ip entries carry this client_ip
    AddressTooFast   // this client_ip opened its new connections' share for now
  };
  struct Refused {
    Refusal reason;
    std::uint64_t count;  // the entries counted: all of them, or those of the address (0 for the pace)
  };

  using Now = Clock::time_point (*)();

  // Admission and reservation in one step, under the caller's write lock: refuses while the
  // table holds `max_connections` or more entries, then while `max_per_ip` or more carry
  // `client_ip`, then while the address opens new connections faster than its pace (a
  // burst of `max_per_ip`, then one every NEW_CONNECTION_INTERVAL); otherwise inserts an
  // entry without a peer connection, created now. Reservations count toward all three like
  // attached entries. The pace reads the table's clock unless given `now`.
  base::Result<void, Refused> reserve(const std::string& id, std::string client_ip, std::uint64_t max_connections,
                                      std::uint64_t max_per_ip, Clock::time_point now);
  base::Result<void, Refused> reserve(const std::string& id, std::string client_ip, std::uint64_t max_connections,
                                      std::uint64_t max_per_ip) {
    return reserve(id, std::move(client_ip), max_connections, max_per_ip, now_());
  }
  // Removes a reservation that never got its peer connection, and gives its address's
  // pace back the place it took. False when the id is gone.
  bool unreserve(const std::string& id, Clock::time_point now);
  bool unreserve(const std::string& id) { return unreserve(id, now_()); }
  // The pace's clock (a test's), the steady clock by default.
  void set_clock(Now now) { now_ = now; }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Entries carrying exactly this client address.
  std::size_t count_for_ip(std::string_view client_ip) const;
  // Replaces (and releases) an entry under the same id.
  void insert(const std::string& id, ConnectionEntry entry) {
    map_.insert_or_assign(id, std::move(entry));
    ++inserted_;
  }
  // Insertions (reservations included) since the table was made; never goes down.
  std::uint64_t inserted() const { return inserted_; }
  // For change; null when absent.
  ConnectionEntry* find(const std::string& id);
  // The removed entry, or nothing. Never closes its peer connection.
  std::optional<ConnectionEntry> remove(const std::string& id);
  // Every id, in the table's iteration order.
  std::vector<std::string> ids() const;

  Map::iterator begin() { return map_.begin(); }
  Map::iterator end() { return map_.end(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  // Per address, the time at which its pace would be back to a whole burst (the
  // theoretical arrival time of GCRA); an address not here has its whole burst.
  std::unordered_map<std::string, Clock::time_point> paces_;
  Now now_ = &Clock::now;
  Map map_;
  std::uint64_t inserted_ = 0;
};

// Waiters are served in arrival order; see platform::async::RwLock.
using ConnectionTable = platform::async::RwLock<Connections>;

// How many peer connections the process's file descriptors hold, worked out by the host
// at start; by default, no limit.
struct DescriptorRoom {
  std::uint64_t peers = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ceiling = 0;   // the soft descriptor limit
  std::uint64_t per_peer = 0;  // descriptors one peer connection holds
};

// Never changes after construction; shared by reference counting between the handlers,
// the callbacks and the tasks of one running server.
struct EngineState {
  ServerConfig config;
  std::shared_ptr<ConnectionTable> connections;
  std::shared_ptr<platform::rtc::Api> api;
  platform::async::WallTime start_time;
  DescriptorRoom descriptors;
  // The handlers' way onto the runtime; absent where no host runs the engine (some tests),
  // and then each offer makes one over its own runtime.
  std::shared_ptr<RuntimeHop> hop;
  // The offers' and connections' lines, limited per client address.
  std::shared_ptr<ClientLineGroup> client_lines = make_client_line_group();

  ClientLines lines_of(std::string client_ip) const { return {client_lines, std::move(client_ip)}; }
};

// In the order the host relies on: the API object is given, then a new empty table, a copy
// of the configuration, the start time read now. Without `client_lines`, a group on the
// steady clock.
std::shared_ptr<const EngineState> make_engine_state(std::shared_ptr<platform::rtc::Api> api,
                                                     const ServerConfig& config, DescriptorRoom descriptors = {},
                                                     std::shared_ptr<RuntimeHop> hop = nullptr,
                                                     std::shared_ptr<ClientLineGroup> client_lines = nullptr);

}  // namespace engine
