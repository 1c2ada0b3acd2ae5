#pragma once
// The peer's signed STUN, read beside libnice, which answers it and tells us nothing: one
// peek at each datagram before libnice reads it, for consent (RFC 7675) while the peer
// sends little else.

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GSource GSource;
typedef struct _GMainContext GMainContext;

namespace platform::rtc::detail {

// On the thread that drives `context`, the agent's own.
class ConsentWatch {
 public:
  ConsentWatch(GMainContext* context, std::function<void()> on_signed);
  ~ConsentWatch();
  ConsentWatch(const ConsentWatch&) = delete;
  ConsentWatch& operator=(const ConsentWatch&) = delete;

  void set_credentials(std::string local_ufrag, std::string local_pwd, std::string remote_ufrag,
                       std::string remote_pwd);
  // Watches these sockets (libnice's) until stop(); on_signed runs for each datagram only the
  // peer can have made.
  void start(const std::vector<int>& fds);
  void stop();

 private:
  struct Socket;
  void arm(Socket& socket);
  static int on_readable(int fd, unsigned condition, void* socket) noexcept;
  static int rearm(void* self) noexcept;

  GMainContext* context_;
  std::function<void()> on_signed_;
  std::string local_ufrag_, local_pwd_, remote_ufrag_, remote_pwd_;
  std::vector<std::unique_ptr<Socket>> sockets_;  // while on
  GSource* rearm_ = nullptr;
};

}  // namespace platform::rtc::detail
