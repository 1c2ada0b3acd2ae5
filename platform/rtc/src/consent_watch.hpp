#pragma once
// The peer's signed STUN, read beside libnice, which answers it and tells us nothing: a peek
// at each datagram before libnice reads it (through the socket tap), for consent (RFC 7675)
// while the peer sends little else.

#include "socket_tap.hpp"

#include <functional>
#include <string>

namespace platform::rtc::detail {

// On the thread that drives the tap's context.
class ConsentWatch {
 public:
  struct Credentials {
    std::string local_ufrag, local_pwd, remote_ufrag, remote_pwd;
  };
  // on_signed runs for each datagram only the peer can have made, while on.
  ConsentWatch(SocketTap& tap, Credentials credentials, std::function<void()> on_signed);
  ~ConsentWatch() { set(false); }
  ConsentWatch(const ConsentWatch&) = delete;
  ConsentWatch& operator=(const ConsentWatch&) = delete;

  void set(bool on);
  bool on() const { return on_; }

 private:
  void look(const SocketTap::Datagram& datagram);

  SocketTap& tap_;
  const Credentials credentials_;
  std::function<void()> on_signed_;
  bool on_ = false;
};

}  // namespace platform::rtc::detail
