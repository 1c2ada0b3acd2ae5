#include "socket_tap.hpp"

#include "log/guard.hpp"
#include "rtc_log.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>

namespace platform::rtc::detail {
namespace {

// Where each user looks, against libnice's socket sources at G_PRIORITY_DEFAULT.
constexpr int kPriorities[] = {G_PRIORITY_HIGH, G_PRIORITY_DEFAULT - 1, G_PRIORITY_DEFAULT};
constexpr std::size_t kMaxDatagram = 1500;

}  // namespace

// A watch above libnice's priority is dispatched alone, before libnice reads the socket; one
// that leaves the datagram where it is then stands aside, its source gone, until an idle
// source below libnice's priority brings it back once libnice has read it. A watch at
// libnice's own priority sees the same poll result and lets libnice do the reading.
struct SocketTap::Socket {
  SocketTap* tap = nullptr;
  int fd = -1;
  GSource* source = nullptr;

  ~Socket() { stand_aside(); }
  void stand_aside() {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }
};

void SocketTap::Datagram::take() const {
  char byte;
  (void)recv(fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC);
  taken = true;
}

SocketTap::SocketTap(GMainContext* context) : context_(context) {}

SocketTap::~SocketTap() { stop(); }

void SocketTap::set_sockets(std::vector<int> fds) {
  fds_ = std::move(fds);
  disarm();
  arm();
}

void SocketTap::watch(User user, Look look) {
  looks_[static_cast<std::size_t>(user)] = std::move(look);
  // Rare (a few times in a connection's life): every socket starts afresh.
  disarm();
  arm();
}

void SocketTap::stop() {
  for (auto& look : looks_) look = nullptr;
  disarm();
}

int SocketTap::priority() const {
  for (std::size_t i = 0; i < looks_.size(); ++i) {
    if (looks_[i]) return kPriorities[i];
  }
  return G_PRIORITY_DEFAULT;
}

void SocketTap::arm() {
  if (std::none_of(looks_.begin(), looks_.end(), [](const Look& look) { return bool(look); })) return;
  if (sockets_.empty()) {
    for (int fd : fds_) {
      auto socket = std::make_unique<Socket>();
      socket->tap = this;
      socket->fd = fd;
      sockets_.push_back(std::move(socket));
    }
  }
  for (auto& socket : sockets_) {
    if (socket->source) continue;
    socket->source = g_unix_fd_source_new(socket->fd, G_IO_IN);
    g_source_set_priority(socket->source, priority());
    // Nothing on the loop thread iterates the loop: GLib need not block the source while it
    // dispatches, which would cost two wake-up writes per datagram.
    g_source_set_can_recurse(socket->source, TRUE);
    g_source_set_callback(socket->source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_readable)),
                          socket.get(), nullptr);
    g_source_attach(socket->source, context_);
  }
}

void SocketTap::disarm() {
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  sockets_.clear();
  if (!rearm_) return;
  g_source_destroy(rearm_);
  g_source_unref(rearm_);
  rearm_ = nullptr;
}

int SocketTap::on_readable(int fd, unsigned, void* data) noexcept {
  return platform::log::guard(rtc_log(), "the socket tap", gboolean{G_SOURCE_REMOVE}, [&]() -> gboolean {
    auto* socket = static_cast<Socket*>(data);
    SocketTap* tap = socket->tap;
    const auto alive = tap->alive_;
    const bool ahead = tap->priority() < G_PRIORITY_DEFAULT;
    std::uint8_t buffer[kMaxDatagram];
    sockaddr_storage from{};
    ssize_t n = 0;
    if (tap->looks_[std::size_t(User::Discovery)] || tap->looks_[std::size_t(User::Consent)]) {
      socklen_t from_length = sizeof from;
      n = recvfrom(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                   &from_length);
      if (n < 0) return G_SOURCE_CONTINUE;
    }
    const Datagram datagram{fd, {buffer, static_cast<std::size_t>(n)}, from};
    for (const auto& look : tap->looks_) {
      if (!look) continue;
      const Look copy = look;  // the look may replace itself
      copy(datagram);
      if (!*alive) return G_SOURCE_REMOVE;  // whatever it pointed into is gone
      if (datagram.taken) return G_SOURCE_CONTINUE;
    }
    if (!ahead) return G_SOURCE_CONTINUE;
    // Aside until libnice has read the datagram.
    g_source_unref(socket->source);  // destroyed as this returns
    socket->source = nullptr;
    if (!tap->rearm_) {
      tap->rearm_ = g_idle_source_new();
      g_source_set_priority(tap->rearm_, G_PRIORITY_DEFAULT_IDLE);
      g_source_set_callback(tap->rearm_, rearm, tap, nullptr);
      g_source_attach(tap->rearm_, tap->context_);
    }
    return G_SOURCE_REMOVE;
  });
}

int SocketTap::rearm(void* self) noexcept {
  return platform::log::guard(rtc_log(), "the socket tap's re-arming", gboolean{G_SOURCE_REMOVE}, [&]() -> gboolean {
    auto* tap = static_cast<SocketTap*>(self);
    g_source_unref(tap->rearm_);
    tap->rearm_ = nullptr;
    tap->arm();
    return G_SOURCE_REMOVE;
  });
}

}  // namespace platform::rtc::detail
