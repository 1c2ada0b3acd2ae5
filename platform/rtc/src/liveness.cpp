#include "liveness.hpp"

#include "ice.hpp"
#include "log/guard.hpp"
#include "loop.hpp"
#include "rtc_log.hpp"
#include "timer.hpp"

#include <glib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <algorithm>
#include <unordered_map>

namespace platform::rtc::detail {
namespace {

constexpr unsigned kTickMs = 250;
// A peer that sent no DTLS record for this long is idle: its STUN is looked at for consent
// from then on, and left to libnice alone again once its records flow.
constexpr auto kConsentWatchAfter = std::chrono::seconds(1);
// Datagrams read from one socket in one dispatch of the agent's context.
constexpr unsigned kReadsPerDispatch = 32;

// The loop thread's connections, judged together; each loop has its own.
class Ticker {
 public:
  static Ticker& here() {
    thread_local auto* ticker = new Ticker();  // lives as long as its loop thread
    return *ticker;
  }

  void add(const std::shared_ptr<Liveness>& liveness) {
    judged_[liveness.get()] = liveness;
    if (!timer_.active()) timer_.start(kTickMs, [this] { return tick(); });
  }
  void remove(Liveness* liveness) {
    if (judged_.erase(liveness) > 0 && judged_.empty()) timer_.cancel();
  }

 private:
  bool tick() {
    // A state handler may close or drop any connection, this one or another: each is held
    // (with its owner) for the length of the tick, and judged only while still listed.
    std::vector<std::shared_ptr<Liveness>> held;
    held.reserve(judged_.size());
    for (auto it = judged_.begin(); it != judged_.end();) {
      if (auto liveness = it->second.lock()) {
        held.push_back(std::move(liveness));
        ++it;
      } else {
        it = judged_.erase(it);
      }
    }
    for (auto& liveness : held) {
      if (judged_.count(liveness.get()) > 0) liveness->tick();
    }
    return !judged_.empty();
  }

  std::unordered_map<Liveness*, std::weak_ptr<Liveness>> judged_;
  Timer timer_;
};

}  // namespace

Liveness::Liveness(IceTransport& ice, ConsentWatch::Credentials credentials, const StateTimings& timings,
                   Callbacks callbacks)
    : ice_(ice),
      timings_(timings),
      callbacks_(std::move(callbacks)),
      consent_watch_(ice.tap(), std::move(credentials), [this] { consent_.sign(Clock::now()); }),
      consent_(timings.consent_lifetime) {}

void Liveness::on_read() {
  if (const auto dispatch = Loop::dispatches(); dispatch != read_dispatch_) {
    read_dispatch_ = dispatch;
    reads_ = 0;
  }
  if (++reads_ < kReadsPerDispatch || resume_) return;
  // Without a receive callback libnice stops reading (the datagrams wait in the socket)
  // and leaves its read loop; the callback comes back from the agent's context, after the
  // loop has served everything else that was due.
  ice_.set_receiving(false);
  resume_ = g_idle_source_new();
  g_source_set_priority(resume_, G_PRIORITY_DEFAULT);
  g_source_set_callback(resume_, resume_reading, this, nullptr);
  g_source_attach(resume_, ice_.context());
}

int Liveness::resume_reading(void* self) noexcept {
  return platform::log::guard(rtc_log(), "the resumption of ICE reads", gboolean{G_SOURCE_REMOVE}, [&]() -> gboolean {
    auto* liveness = static_cast<Liveness*>(self);
    g_source_unref(liveness->resume_);
    liveness->resume_ = nullptr;
    liveness->ice_.set_receiving(true);
    return G_SOURCE_REMOVE;
  });
}

void Liveness::start(std::shared_ptr<Liveness> held) {
  const auto now = Clock::now();
  started_ = true;
  last_heard_ = now;
  consent_ = Consent(timings_.consent_lifetime, now);
  // The first request turns the sockets' timestamps on.
  stamps_.clear();
  for (int fd : ice_.tap().fds()) {
    Stamp stamp{fd};
    timeval at{};
    if (ioctl(fd, SIOCGSTAMP, &at) == 0) {
      stamp.seconds = at.tv_sec;
      stamp.microseconds = at.tv_usec;
    }
    stamps_.push_back(stamp);
  }
  stamps_read_ = now;
  Ticker::here().add(held);
}

Liveness::~Liveness() {
  stop();
  if (!resume_) return;
  g_source_destroy(resume_);
  g_source_unref(resume_);
}

void Liveness::stop() {
  if (started_) Ticker::here().remove(this);
  started_ = false;
  consent_watch_.set(false);
  watch_arrivals(false);
}

void Liveness::peer_sign() { consent_.sign(Clock::now()); }

void Liveness::arrived() {
  last_heard_ = Clock::now();
  if (!stale_) return;
  stale_ = false;
  watch_arrivals(false);
  callbacks_.on_stale(false);  // last: it may drop this
}

void Liveness::tick() {
  const auto now = Clock::now();
  if (consent_.lost(now)) {
    callbacks_.on_consent_lost();  // last: it may drop this
    return;
  }
  consent_watch_.set(now - consent_.last_sign() >= kConsentWatchAfter);
  if (auto at = last_arrival(); at && *at > last_heard_) last_heard_ = *at;
  const bool stale = now - last_heard_ > timings_.disconnected_after;
  if (stale == stale_) return;
  stale_ = stale;
  // Disconnected: the next datagram, whatever it is, brings the connection back at once.
  watch_arrivals(stale);
  callbacks_.on_stale(stale);  // last: it may drop this
}

// When the latest datagram of any kind arrived, if any arrived since the last look.
std::optional<Liveness::Clock::time_point> Liveness::last_arrival() {
  const auto now = Clock::now();
  timeval wall{};
  gettimeofday(&wall, nullptr);
  const auto since_last_look = now - stamps_read_;
  stamps_read_ = now;
  std::optional<Clock::time_point> latest;
  for (auto& socket : stamps_) {
    timeval stamp{};
    if (ioctl(socket.fd, SIOCGSTAMP, &stamp) != 0) continue;  // nothing received yet
    if (stamp.tv_sec == socket.seconds && stamp.tv_usec == socket.microseconds) continue;
    socket.seconds = stamp.tv_sec;
    socket.microseconds = stamp.tv_usec;
    // Read since the last look, so it arrived within that time; the wall clock may have
    // been stepped, so its age is trusted only that far.
    auto age = std::chrono::microseconds((wall.tv_sec - stamp.tv_sec) * 1000000L + (wall.tv_usec - stamp.tv_usec));
    auto at = now - std::clamp<Clock::duration>(age, {}, since_last_look);
    if (!latest || at > *latest) latest = at;
  }
  return latest;
}

void Liveness::watch_arrivals(bool on) {
  if (on == arrivals_) return;
  arrivals_ = on;
  ice_.tap().watch(SocketTap::User::Arrivals,
                   on ? SocketTap::Look([this](const SocketTap::Datagram&) { arrived(); }) : SocketTap::Look());
}

}  // namespace platform::rtc::detail
