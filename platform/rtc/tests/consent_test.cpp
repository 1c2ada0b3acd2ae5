// Consent's rule alone: renewed by each sign, gone a lifetime after the last, whatever
// comes after that or however late anyone looks.
#include "consent.hpp"

#include <gtest/gtest.h>

#include <vector>

using platform::rtc::detail::Consent;
using namespace std::chrono_literals;

TEST(Consent, RenewedBySignsAndGoneALifetimeAfterTheLast) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> signs;  // after the grant, in arrival order
    std::chrono::milliseconds checked_at;
    bool lost;
    std::chrono::milliseconds last_sign;
  };
  const std::vector<Case> cases = {
      {"no sign, at the end", {}, 30'000ms, false, 0ms},
      {"no sign, just past the end", {}, 30'001ms, true, 0ms},
      {"signs every 5 s", {5s, 10s, 15s, 20s, 25s, 30s, 35s}, 64'000ms, false, 35s},
      {"a sign just inside", {29'999ms}, 59'000ms, false, 29'999ms},
      // The check that would have seen the end ran late, after this sign had come.
      {"a sign after the end, checked late", {30'500ms}, 30'600ms, true, 0ms},
      {"nothing renews it after the end", {30'500ms, 31s, 40s}, 45s, true, 0ms},
  };
  const auto granted = Consent::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Consent consent(30s, granted);
    for (auto at : c.signs) consent.sign(granted + at);
    EXPECT_EQ(consent.lost(granted + c.checked_at), c.lost);
    EXPECT_EQ(consent.last_sign(), granted + c.last_sign);
  }
}
