#include "interfaces.hpp"

#include "net/interfaces.hpp"

#include <algorithm>

namespace platform::rtc::detail {

namespace ip = boost::asio::ip;

std::vector<ip::address> local_addresses(const SettingEngine::AddressFilter& filter) {
  std::vector<ip::address> out;
  auto listed = platform::net::list_interface_addresses(platform::net::Loopback::Include);
  if (!listed) return out;
  for (const auto& entry : *listed) {
    if (!entry.up) continue;
    ip::address address;
    if (entry.address.is_v4()) {
      ip::address_v4::bytes_type bytes;
      std::copy_n(entry.address.bytes.begin(), bytes.size(), bytes.begin());
      address = ip::address_v4(bytes);
    } else {
      ip::address_v6::bytes_type bytes;
      std::copy_n(entry.address.bytes.begin(), bytes.size(), bytes.begin());
      auto v6 = ip::address_v6(bytes);
      if (v6.is_link_local()) continue;  // unusable without a scope id in SDP
      address = v6;
    }
    if (filter && !filter(address)) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

GatheringPlan plan_gathering(const std::vector<ip::address>& interfaces, const std::optional<std::string>& nat) {
  GatheringPlan plan;
  std::optional<ip::address> advertised;
  if (nat) {
    boost::system::error_code ec;
    auto address = ip::make_address(*nat, ec);
    if (!ec) advertised = address;
  }
  if (advertised && std::find(interfaces.begin(), interfaces.end(), *advertised) != interfaces.end()) {
    // One of ours: only the socket bound to it can receive there.
    plan.bind.push_back(*advertised);
    return plan;
  }
  for (const auto& address : interfaces) {
    if (!address.is_loopback()) plan.bind.push_back(address);
  }
  if (advertised) {
    // A NAT in front maps its address to one of ours, which one we cannot tell.
    plan.rewrite = nat;
  } else if (plan.bind.empty()) {
    // Nothing but loopback: what it advertises is loopback, reachable from this machine.
    plan.bind = interfaces;
  }
  return plan;
}

}  // namespace platform::rtc::detail
