#include "consent_watch.hpp"

#include "log/guard.hpp"
#include "rtc_log.hpp"

#include "stun/credentials.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>

namespace platform::rtc::detail {

// The watch sits one step above libnice's priority on the same sockets, so it is dispatched
// alone and peeks at the datagram libnice is about to read; then it stands aside, its source
// gone, until an idle source below libnice's priority brings it back, once libnice has read
// the socket. Each datagram costs one more dispatch while the watch is on.
struct ConsentWatch::Socket {
  ConsentWatch* watch = nullptr;
  int fd = -1;
  GSource* source = nullptr;

  ~Socket() {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
  }
};

ConsentWatch::ConsentWatch(GMainContext* context, std::function<void()> on_signed)
    : context_(context), on_signed_(std::move(on_signed)) {}

ConsentWatch::~ConsentWatch() { stop(); }

void ConsentWatch::set_credentials(std::string local_ufrag, std::string local_pwd, std::string remote_ufrag,
                                   std::string remote_pwd) {
  local_ufrag_ = std::move(local_ufrag);
  local_pwd_ = std::move(local_pwd);
  remote_ufrag_ = std::move(remote_ufrag);
  remote_pwd_ = std::move(remote_pwd);
}

void ConsentWatch::start(const std::vector<int>& fds) {
  if (!sockets_.empty()) return;
  for (int fd : fds) {
    auto socket = std::make_unique<Socket>();
    socket->watch = this;
    socket->fd = fd;
    arm(*socket);
    sockets_.push_back(std::move(socket));
  }
}

void ConsentWatch::stop() {
  sockets_.clear();
  if (!rearm_) return;
  g_source_destroy(rearm_);
  g_source_unref(rearm_);
  rearm_ = nullptr;
}

void ConsentWatch::arm(Socket& socket) {
  socket.source = g_unix_fd_source_new(socket.fd, G_IO_IN);
  g_source_set_priority(socket.source, G_PRIORITY_DEFAULT - 1);
  g_source_set_callback(socket.source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_readable)),
                        &socket, nullptr);
  g_source_attach(socket.source, context_);
}

int ConsentWatch::on_readable(int fd, unsigned, void* data) noexcept {
  return platform::log::guard(rtc_log(), "the consent watch", gboolean{G_SOURCE_REMOVE}, [&]() -> gboolean {
    auto* socket = static_cast<Socket*>(data);
    ConsentWatch* watch = socket->watch;
    std::uint8_t datagram[1500];
    const ssize_t n = recv(fd, datagram, sizeof datagram, MSG_PEEK | MSG_DONTWAIT);
    g_source_unref(socket->source);  // destroyed as this returns
    socket->source = nullptr;
    if (!watch->rearm_) {
      watch->rearm_ = g_idle_source_new();
      g_source_set_priority(watch->rearm_, G_PRIORITY_DEFAULT_IDLE);
      g_source_set_callback(watch->rearm_, rearm, watch, nullptr);
      g_source_attach(watch->rearm_, watch->context_);
    }
    if (n <= 0) return G_SOURCE_REMOVE;
    auto message = stun::parse({datagram, static_cast<std::size_t>(n)});
    if (message && stun::signed_by_peer(
                       *message, {watch->local_ufrag_, watch->local_pwd_, watch->remote_ufrag_, watch->remote_pwd_})) {
      watch->on_signed_();  // last: it may stop the watch
    }
    return G_SOURCE_REMOVE;
  });
}

int ConsentWatch::rearm(void* self) noexcept {
  return platform::log::guard(rtc_log(), "the consent watch's re-arming", gboolean{G_SOURCE_REMOVE}, [&]() -> gboolean {
    auto* watch = static_cast<ConsentWatch*>(self);
    g_source_unref(watch->rearm_);
    watch->rearm_ = nullptr;
    for (auto& socket : watch->sockets_) {
      if (!socket->source) watch->arm(*socket);
    }
    return G_SOURCE_REMOVE;
  });
}

}  // namespace platform::rtc::detail
