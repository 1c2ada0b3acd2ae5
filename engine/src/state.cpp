/*
 * Keeps the connection table: entries by id, plus a per-address pace that limits how fast one
 * address may open new connections. reserve admits a connection against the total limit, the
 * per-address count and the pace, in that order, and inserts a bare entry. unreserve removes the
 * entry and takes back its pace step. make_engine_state builds the shared, const engine state
 * around a fresh table.
 */
#include "engine/state.hpp"

namespace engine {

namespace {

// Addresses whose pace is remembered before the ones back to a whole burst are forgotten.
constexpr std::size_t kPacesKept = 1024;
// The largest burst the pace counts in intervals: 15 years of them, which stays within the
// steady clock's range whatever the per-address limit says.
constexpr std::uint64_t kMostAhead = 1'000'000'000;

}  // namespace

base::Result<void, Connections::Refused> Connections::reserve(const std::string& id, std::string client_ip,
                                                              std::uint64_t max_connections, std::uint64_t max_per_ip,
                                                              Clock::time_point now) {
  const std::uint64_t n = map_.size();
  if (n >= max_connections) return base::unexpected(Refused{Refusal::AtCapacity, n});
  const std::uint64_t same = count_for_ip(client_ip);
  if (same >= max_per_ip) return base::unexpected(Refused{Refusal::AddressAtLimit, same});

  // A whole burst is (max_per_ip - 1) intervals of room ahead of now, and this connection's
  // own: an address may open at once as many as it may hold.
  const std::uint64_t ahead = std::min<std::uint64_t>(max_per_ip - 1, kMostAhead);
  const auto room = static_cast<Clock::rep>(ahead) *
                    std::chrono::duration_cast<Clock::duration>(NEW_CONNECTION_INTERVAL);
  auto pace = paces_.find(client_ip);
  const auto due = pace == paces_.end() ? now : std::max(pace->second, now);
  if (due > now + room) return base::unexpected(Refused{Refusal::AddressTooFast, 0});
  if (pace == paces_.end()) {
    // When the map is full, only paces at or before now are dropped, because they no longer
    // restrict anything; the new address is added even if none could be dropped.
    if (paces_.size() >= kPacesKept) std::erase_if(paces_, [now](const auto& p) { return p.second <= now; });
    pace = paces_.emplace(client_ip, now).first;
  }
  // Each admitted connection pushes the address's due time one interval further.
  pace->second = due + NEW_CONNECTION_INTERVAL;

  ConnectionEntry entry;
  entry.client_ip = std::move(client_ip);
  // created_at is wall time, separate from the steady clock of the pace; the sweep ages
  // reservations by it.
  entry.created_at = platform::async::wall_now();
  insert(id, std::move(entry));
  return {};
}

bool Connections::unreserve(const std::string& id, Clock::time_point now) {
  auto entry = remove(id);
  if (!entry) return false;
  if (auto pace = paces_.find(entry->client_ip); pace != paces_.end()) {
    // Taking the step back lets a refused offer retry at once; a pace that has fallen to now or
    // earlier restricts nothing and is erased.
    pace->second -= NEW_CONNECTION_INTERVAL;
    if (pace->second <= now) paces_.erase(pace);
  }
  return true;
}

std::size_t Connections::count_for_ip(std::string_view client_ip) const {
  std::size_t n = 0;
  for (const auto& [id, entry] : map_) {
    if (entry.client_ip.size() == client_ip.size() && entry.client_ip == client_ip) ++n;
  }
  return n;
}

ConnectionEntry* Connections::find(const std::string& id) {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

std::optional<ConnectionEntry> Connections::remove(const std::string& id) {
  // extract takes the node out of the map, so its entry is moved into the result; an absent id
  // gives nullopt.
  auto node = map_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<std::string> Connections::ids() const {
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [id, entry] : map_) out.push_back(id);
  return out;
}

std::shared_ptr<const EngineState> make_engine_state(std::shared_ptr<platform::rtc::Api> api,
                                                     const ServerConfig& config, DescriptorRoom descriptors,
                                                     std::shared_ptr<RuntimeHop> hop,
                                                     std::shared_ptr<ClientLineGroup> client_lines) {
  auto connections = std::make_shared<ConnectionTable>();
  // The engine state keeps its own copy of the config and the start time used for uptime; a
  // missing client line group is created here.
  ServerConfig copy = config;
  auto start_time = platform::async::wall_now();
  if (!client_lines) client_lines = make_client_line_group();
  return std::make_shared<const EngineState>(EngineState{std::move(copy), std::move(connections), std::move(api),
                                                         start_time, descriptors, std::move(hop),
                                                         std::move(client_lines)});
}

}  // namespace engine
