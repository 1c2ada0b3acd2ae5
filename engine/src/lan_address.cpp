/*
 * Finds the IPv4 address this host would use to reach a given target by asking the kernel for a
 * route. A UDP socket is bound to any address and connected to the target, and getsockname then
 * reports the local address the kernel chose. Each failure is logged at debug level and returns
 * nullopt, and the Socket wrapper closes the descriptor on every return.
 */
#include "engine/lan_address.hpp"

#include "base/os_error.hpp"
#include "engine_log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace engine {
namespace {

using detail::engine_log;

// Owns one descriptor and closes it when destroyed; copying is deleted, so two owners cannot close
// the same descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> detect_lan_ip(const LanProbeTarget& target) {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) {
    engine_log().debug("Failed to bind socket for LAN IP detection: {}", base::os_error_text(errno));
    return std::nullopt;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    engine_log().debug("Failed to bind socket for LAN IP detection: {}", base::os_error_text(errno));
    return std::nullopt;
  }
  // Connecting a UDP socket only picks the route: nothing is sent.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  // inet_pton returns 1 only for valid dotted IPv4 text; a 0 or -1 ends the detection the same way
  // a failed connect does.
  if (::inet_pton(AF_INET, target.address.c_str(), &to.sin_addr) != 1 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    engine_log().debug("Failed to detect LAN IP via UDP trick (8.8.8.8 unreachable?)");
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    engine_log().debug("Failed to detect LAN IP via UDP trick (8.8.8.8 unreachable?)");
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  std::string address = text;
  engine_log().debug("Auto-detected LAN/Gateway IP: {}", address);
  return address;
}

}  // namespace engine
