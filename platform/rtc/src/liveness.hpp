#pragma once
// A peer connection's liveness, on its loop thread: when the peer was last heard (any
// datagram, STUN included), whether it still has consent (RFC 7675: the signs only it can
// make), and reads that leave the loop to its other work, whose timers judge every peer.
// One tick a loop judges all of its connections: a timer each would wake the loop once per
// connection per tick, and each wake-up walks every source of the shared context.
//
// Heard: the kernel keeps each socket's latest receive timestamp once asked for it
// (SIOCGSTAMP, socket(7)), and libnice reads every datagram as it comes, so the tick reads
// the arrivals from the sockets and nothing runs per datagram. While the connection is
// disconnected, the arrival watch (the socket tap's, at libnice's own priority) brings it
// back with the next datagram.
//
// Consent: each DTLS record that decrypts is a sign. A peer that sent no record for a
// second is idle: the consent watch then reads its signed STUN beside libnice, until its
// records flow again.
//
// Reads: libnice reads a socket until it is empty, so a peer that keeps its socket full (one
// sending as fast as the loop answers) would hold the loop in that one dispatch, every
// timer and every other peer waiting. After a few datagrams in one dispatch libnice's
// receive callback is taken away, which ends the read, and given back from an idle source
// on the agent's context, so the rest is read on the next dispatch.

#include "consent.hpp"
#include "consent_watch.hpp"
#include "stack.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

typedef struct _GSource GSource;

namespace platform::rtc::detail {

class IceTransport;

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  struct Callbacks {
    // Silence for `disconnected_after` (true), and the next datagram of any kind after it.
    std::function<void(bool stale)> on_stale;
    // No sign of the peer's for `consent_lifetime`; judged no more.
    std::function<void()> on_consent_lost;
  };

  // Over `ice`, which outlives it.
  Liveness(IceTransport& ice, ConsentWatch::Credentials credentials, const StateTimings& timings, Callbacks callbacks);
  ~Liveness();
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // Counts a datagram libnice handed over, from inside its receive callback.
  void on_read();
  // The DTLS handshake is done: consent is granted and the peer heard now, and the loop's
  // tick judges both from here on. `held` keeps this alive while a tick judges it (its
  // owner's share: the tick may run the owner's handlers, which may drop it).
  void start(std::shared_ptr<Liveness> held);
  // Judged no more, and watches nothing (failed or closed).
  void stop();
  // A DTLS record decrypted: only the peer can have made it.
  void peer_sign();
  // The peer was heard just now (ICE selected its pair).
  void heard() { last_heard_ = Clock::now(); }

  // The loop's tick.
  void tick();

 private:
  struct Stamp {
    int fd;
    long seconds = -1, microseconds = -1;  // the last receive timestamp seen
  };
  std::optional<Clock::time_point> last_arrival();
  void watch_arrivals(bool on);
  void arrived();
  static int resume_reading(void* self) noexcept;

  IceTransport& ice_;
  const StateTimings timings_;
  Callbacks callbacks_;
  ConsentWatch consent_watch_;
  Consent consent_;
  Clock::time_point last_heard_ = Clock::now();
  std::vector<Stamp> stamps_;
  Clock::time_point stamps_read_;
  bool started_ = false;
  bool stale_ = false;
  bool arrivals_ = false;
  std::uint64_t read_dispatch_ = 0;  // the loop's dispatch the reads below were counted in
  unsigned reads_ = 0;
  GSource* resume_ = nullptr;  // while reading is held back
};

}  // namespace platform::rtc::detail
