#pragma once
// Server-reflexive discovery (RFC 8445 5.1.1.1) from libnice's own sockets. libnice's own
// requests carry no magic cookie (RFC 3489), which servers that follow RFC 5389 ignore, so
// they are sent from here and their answers read ahead of libnice (through the socket tap).

#include "socket_tap.hpp"
#include "timer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::rtc::detail {

// On the thread that drives the tap's context.
class StunDiscovery {
 public:
  // on_done runs once: every socket has its answer or gave up, or the peer checks us.
  StunDiscovery(SocketTap& tap, std::function<void()> on_done);
  ~StunDiscovery();
  StunDiscovery(const StunDiscovery&) = delete;
  StunDiscovery& operator=(const StunDiscovery&) = delete;

  // Asks `server` (a numeric address) from each of the tap's sockets of its address family;
  // false when none can ask it, and then on_done does not run.
  bool start(const std::pair<std::string, std::uint16_t>& server);
  bool started() const { return !probes_.empty(); }
  // Nothing more is sent or read; what was found stays.
  void stop();

  struct Found {
    int index;  // 1-based, of the sockets that asked
    std::string base;
    std::uint16_t base_port;
    std::string address;
    std::uint16_t port;
  };
  std::vector<Found> found() const;

 private:
  struct Probe;
  void send_round();
  void finish();
  void look(const SocketTap::Datagram& datagram);

  SocketTap& tap_;
  std::function<void()> on_done_;
  std::vector<std::unique_ptr<Probe>> probes_;
  Timer timer_;
  unsigned round_ = 0;
  bool watching_ = false;
  bool done_ = false;
};

}  // namespace platform::rtc::detail
