#include "net/interfaces.hpp"

#include "base/utf8.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::net {
namespace {

// Bytes that are not UTF-8 become U+FFFD, one per byte.
std::string valid_utf8(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + std::strlen(text);
  while (p < end) {
    const std::size_t n = base::utf8_sequence_length(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

}  // namespace

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

base::Result<std::vector<InterfaceAddress>> list_interface_addresses(Loopback loopback) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return base::unexpected(std::string(std::strerror(errno)));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* i = raw; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const bool is_loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (is_loopback && loopback == Loopback::Skip) continue;
    IpAddress address;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::memcpy(address.bytes.data(), &sin->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      address.family = IpAddress::Family::V6;
      std::memcpy(address.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back({valid_utf8(i->ifa_name), address, (i->ifa_flags & IFF_UP) != 0, is_loopback});
  }
  return out;
}

}  // namespace platform::net
