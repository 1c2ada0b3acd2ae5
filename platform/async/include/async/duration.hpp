#pragma once
// Whole-second durations of up to 2^64-1 seconds, and time arithmetic that saturates
// instead of overflowing: a configured 99999999999 s time-out means "practically never".

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace platform::async {

class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration seconds(std::uint64_t secs) { return Duration(secs); }

  constexpr std::uint64_t as_secs() const { return secs_; }

  // The same span in a chrono duration type; a span the type cannot hold becomes its maximum.
  template <class D = std::chrono::steady_clock::duration>
  constexpr D to_chrono() const {
    static_assert(std::is_integral_v<typename D::rep> && std::is_signed_v<typename D::rep>);
    constexpr auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(D::max()).count();
    if (secs_ > static_cast<std::uint64_t>(max_secs)) return D::max();
    return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(secs_)));
  }

  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  constexpr explicit Duration(std::uint64_t secs) : secs_(secs) {}
  std::uint64_t secs_ = 0;
};

// t + d, or the time point's last (first) value when the sum does not fit.
template <class Clock, class TpDuration, class Rep, class Period>
constexpr std::chrono::time_point<Clock, TpDuration> saturating_add(std::chrono::time_point<Clock, TpDuration> t,
                                                                    std::chrono::duration<Rep, Period> d) {
  using TP = std::chrono::time_point<Clock, TpDuration>;
  using D = std::chrono::duration<Rep, Period>;
  if (d > std::chrono::duration_cast<D>(TpDuration::max())) return TP::max();
  if (d < std::chrono::duration_cast<D>(TpDuration::min())) return TP::min();
  auto step = std::chrono::duration_cast<TpDuration>(d);
  auto since = t.time_since_epoch();
  if (step.count() > 0 && since > TpDuration::max() - step) return TP::max();
  if (step.count() < 0 && since < TpDuration::min() - step) return TP::min();
  return t + step;
}

template <class Clock, class TpDuration>
constexpr std::chrono::time_point<Clock, TpDuration> saturating_add(std::chrono::time_point<Clock, TpDuration> t,
                                                                    Duration d) {
  return saturating_add(t, d.to_chrono<TpDuration>());
}

// The steady-clock deadline `d` from now.
inline std::chrono::steady_clock::time_point deadline_after(Duration d) {
  return saturating_add(std::chrono::steady_clock::now(), d);
}

}  // namespace platform::async
