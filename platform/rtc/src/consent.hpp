#pragma once
// Consent to send (RFC 7675 5.1) as a rule without a thread: each sign only the peer can
// make renews it, and it ends a lifetime after the last one.

#include <chrono>

namespace platform::rtc::detail {

class Consent {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Consent(Clock::duration lifetime, Clock::time_point granted = Clock::now())
      : lifetime_(lifetime), last_sign_(granted) {}

  // A sign that came after the end restores nothing, however late the check that notices
  // the end runs on a busy loop.
  void sign(Clock::time_point at) {
    if (!lost(at)) last_sign_ = at;
  }
  bool lost(Clock::time_point now) const { return now - last_sign_ > lifetime_; }
  Clock::time_point last_sign() const { return last_sign_; }

 private:
  Clock::duration lifetime_;
  Clock::time_point last_sign_;
};

}  // namespace platform::rtc::detail
