#pragma once
// What the window is told about the server: the port and the address other devices
// should open.

#include <cstdint>
#include <string>

namespace desktop {

struct NetworkInfo {
  std::uint16_t port = 0;
  std::string lan_ip;
  bool is_mobile = false;  // the address is on neither a Wi-Fi nor an Ethernet interface
};

// {"port":4001,"lan_ip":"192.168.1.20","is_mobile":false}: compact, keys in that order.
std::string to_json(const NetworkInfo& info);

}  // namespace desktop
