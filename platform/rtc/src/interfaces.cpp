#include "interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace platform::rtc::detail {

namespace ip = boost::asio::ip;

std::vector<ip::address> local_addresses(const SettingEngine::AddressFilter& filter) {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
    ip::address address;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      address = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
      auto v6 = ip::address_v6(bytes);
      if (v6.is_link_local()) continue;  // unusable without a scope id in SDP
      address = v6;
    } else {
      continue;
    }
    if (filter && !filter(address)) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeifaddrs(list);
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
