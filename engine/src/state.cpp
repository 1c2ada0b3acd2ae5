#include "engine/state.hpp"

namespace engine {

base::Result<void, Connections::Refused> Connections::reserve(const std::string& id, std::string client_ip,
                                                              std::uint64_t max_connections, std::uint64_t max_per_ip) {
  const std::uint64_t n = map_.size();
  if (n >= max_connections) return base::unexpected(Refused{Refusal::AtCapacity, n});
  const std::uint64_t same = count_for_ip(client_ip);
  if (same >= max_per_ip) return base::unexpected(Refused{Refusal::AddressAtLimit, same});
  ConnectionEntry entry;
  entry.client_ip = std::move(client_ip);
  entry.created_at = platform::async::wall_now();
  insert(id, std::move(entry));
  return {};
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
                                                     std::shared_ptr<RuntimeHop> hop) {
  auto connections = std::make_shared<ConnectionTable>();
  ServerConfig copy = config;
  auto start_time = platform::async::wall_now();
  return std::make_shared<const EngineState>(
      EngineState{std::move(copy), std::move(connections), std::move(api), start_time, descriptors, std::move(hop)});
}

}  // namespace engine
