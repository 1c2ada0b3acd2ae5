#pragma once
// The one IPv4 address other devices on the LAN should open, and whether to warn that
// it is on neither a Wi-Fi nor an Ethernet interface.

#include "net/interfaces.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace server {

struct LanCandidate {
  std::string ip;
  std::int32_t score = 0;  // 10, 8, 5 or 3
  bool needs_warning = false;
};

// Lists the interfaces afresh and chooses among them; nothing when the listing fails or
// no IPv4 address survives the filters. Logs every candidate and the choice.
std::optional<std::pair<std::string, bool>> select_best_lan_ip();

// The choice itself, over (interface name, address) pairs in the system's order.
std::optional<std::pair<std::string, bool>> choose_best_lan_ip(std::span<const platform::net::InterfaceAddress> pairs);

// Name tests, on a name already lower-cased with lower_interface_name.
bool is_wifi_or_eth(std::string_view lower_name);
bool is_excluded_interface(std::string_view lower_name);
std::string lower_interface_name(std::string_view name);

}  // namespace server
