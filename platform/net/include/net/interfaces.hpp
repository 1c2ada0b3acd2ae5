#pragma once
// The machine's network-interface addresses, as (interface name, address) pairs.

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  // V4 uses the first four bytes, in network order.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {Family::V4, {a, b, c, d}};
  }
  bool is_v4() const { return family == Family::V4; }
  // Dotted decimal for V4, RFC 5952 text for V6.
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct InterfaceAddress {
  // The interface's name as the system gives it, made valid UTF-8 (each invalid byte
  // becomes U+FFFD).
  std::string name;
  IpAddress address;
  bool up = true;         // the interface is up (IFF_UP)
  bool loopback = false;  // a loopback interface (IFF_LOOPBACK)
};

enum class Loopback { Skip, Include };

// Every IPv4 and IPv6 address of every interface, loopback ones only when asked for, in the
// order the system lists them. Fails with the system's error text.
base::Result<std::vector<InterfaceAddress>> list_interface_addresses(Loopback loopback = Loopback::Skip);

}  // namespace platform::net
