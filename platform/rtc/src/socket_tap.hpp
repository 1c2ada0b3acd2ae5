#pragma once
// One watch on each of libnice's sockets, for whoever must see datagrams beside libnice,
// which reads them and tells us only of those that are not STUN: STUN discovery (the
// server's answers, read ahead of libnice), the consent watch (the peer's signed STUN,
// peeked at just before libnice reads it) and the arrival watch (that anything came at
// all). One source per socket serves them all, at the priority of the most urgent.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

typedef struct _GSource GSource;
typedef struct _GMainContext GMainContext;

namespace platform::rtc::detail {

// On the thread that drives `context`, the agent's own.
class SocketTap {
 public:
  // The datagram at the head of a socket's queue, still in it.
  struct Datagram {
    int fd;
    std::span<const std::uint8_t> bytes;  // empty when no one watching needs them
    const sockaddr_storage& from;
    // Reads it off the socket at once: nobody else sees it, libnice included.
    void take() const;
    mutable bool taken = false;
  };
  using Look = std::function<void(const Datagram&)>;
  // The users, in the order they look; each watches until given an empty Look.
  enum class User {
    Discovery,  // ahead of libnice, with the bytes; may take the datagram
    Consent,    // just ahead of libnice, with the bytes; the datagram stays for libnice
    Arrivals,   // beside libnice: only that one came
  };

  explicit SocketTap(GMainContext* context);
  ~SocketTap();
  SocketTap(const SocketTap&) = delete;
  SocketTap& operator=(const SocketTap&) = delete;

  // libnice's sockets, once they are bound.
  void set_sockets(std::vector<int> fds);
  const std::vector<int>& fds() const { return fds_; }
  void watch(User user, Look look);
  // Nobody watches any more; nothing runs afterwards.
  void stop();

 private:
  struct Socket;
  void arm();
  void disarm();
  int priority() const;
  static int on_readable(int fd, unsigned condition, void* socket) noexcept;
  static int rearm(void* self) noexcept;

  GMainContext* context_;
  std::vector<int> fds_;
  std::array<Look, 3> looks_;
  std::vector<std::unique_ptr<Socket>> sockets_;  // while anyone watches
  GSource* rearm_ = nullptr;
  // False once what a dispatch under way points into is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform::rtc::detail
