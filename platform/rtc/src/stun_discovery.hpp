#pragma once
// Server-reflexive discovery (RFC 8445 5.1.1.1) from libnice's own sockets. libnice's own
// requests carry no magic cookie (RFC 3489), which servers that follow RFC 5389 ignore, so
// they are sent from here and their answers read ahead of libnice.

#include "timer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct _GSource GSource;
typedef struct _GMainContext GMainContext;

namespace platform::rtc::detail {

// On the thread that drives `context`.
class StunDiscovery {
 public:
  // on_done runs once: every socket has its answer or gave up, or the peer checks us.
  StunDiscovery(GMainContext* context, std::function<void()> on_done);
  ~StunDiscovery();
  StunDiscovery(const StunDiscovery&) = delete;
  StunDiscovery& operator=(const StunDiscovery&) = delete;

  // Asks `server` (a numeric address) from each socket of its address family; false when
  // none can ask it, and then on_done does not run.
  bool start(const std::vector<int>& fds, const std::pair<std::string, std::uint16_t>& server);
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
  static int on_readable(int fd, unsigned condition, void* probe) noexcept;

  GMainContext* context_;
  std::function<void()> on_done_;
  std::vector<std::unique_ptr<Probe>> probes_;
  Timer timer_;
  unsigned round_ = 0;
  bool done_ = false;
};

}  // namespace platform::rtc::detail
