#include "log/repeats.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plog = platform::log;
using namespace std::chrono_literals;

namespace {

std::atomic<std::int64_t> g_now_ms{0};
plog::Repeats::Clock::time_point fake_now() {
  return plog::Repeats::Clock::time_point(std::chrono::milliseconds(g_now_ms.load()));
}

const plog::Target& target() {
  static const plog::Target t("repeats_test");
  return t;
}

struct Case {
  const char* name;
  std::vector<int> event_ms;       // when each event happens; event i is logged as "event i"
  bool flush_at_end;               // the owner goes away after the last event
  std::vector<std::string> lines;  // what is written, in order
};

TEST(Repeats, WritesTheFirstFewThenOneSummaryASecond) {
  const std::vector<int> flood(1000, 0);
  std::vector<int> two_seconds;
  for (int i = 0; i < 2500; ++i) two_seconds.push_back(i);
  const Case cases[] = {
      {"fewer than the first few", {0, 5}, true, {"event 0", "event 1"}},
      {"exactly the first few", {0, 1, 2}, true, {"event 0", "event 1", "event 2"}},
      {"a burst within one second is summarised when the owner goes away",
       flood,
       true,
       {"event 0", "event 1", "event 2", "event 2 (... 997 more times)"}},
      {"without the owner going away the count waits", flood, false, {"event 0", "event 1", "event 2"}},
      {"one event a millisecond: one summary a second, then the rest at the end",
       two_seconds,
       true,
       {"event 0", "event 1", "event 2", "event 1000 (... 998 more times)", "event 2000 (... 1000 more times)",
        "event 2000 (... 499 more times)"}},
      {"a late event after a quiet spell is written with its count",
       {0, 1, 2, 3, 4, 5000},
       true,
       {"event 0", "event 1", "event 2", "event 5 (... 3 more times)"}},
      {"sparse events past the first few are each written",
       {0, 1, 2, 1500, 3000},
       true,
       {"event 0", "event 1", "event 2", "event 3 (... 1 more times)", "event 4 (... 1 more times)"}},
      {"the summary window starts at the first line",
       {100, 101, 102, 103, 1099, 1100},
       true,
       {"event 0", "event 1", "event 2", "event 5 (... 3 more times)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plog::Capture capture;
    {
      std::optional<plog::Repeats> repeats;
      repeats.emplace(target(), plog::Level::Warn, &fake_now);
      for (std::size_t i = 0; i < c.event_ms.size(); ++i) {
        g_now_ms = c.event_ms[i];
        (*repeats)("event {}", i);
      }
      if (!c.flush_at_end) {
        EXPECT_EQ(capture.messages(), c.lines);
        capture.clear();
        continue;  // the destructor's summary is not part of this case
      }
    }
    EXPECT_EQ(capture.messages(), c.lines);
  }
}

TEST(Repeats, FlushWritesOnlyWhatIsNew) {
  plog::Capture capture;
  g_now_ms = 0;
  {
    plog::Repeats repeats(target(), plog::Level::Error, &fake_now);
    for (int i = 0; i < 10; ++i) repeats("x {}", i);
    repeats.flush();
    repeats.flush();
    EXPECT_EQ(repeats.events(), 10u);
  }
  const std::vector<std::string> expected{"x 0", "x 1", "x 2", "x 2 (... 7 more times)"};
  EXPECT_EQ(capture.messages(), expected);
  for (const auto& r : capture.records()) EXPECT_EQ(r.level, plog::Level::Error);
}

// Summaries from several threads account for every event exactly once.
TEST(Repeats, CountsEveryEventOnceAcrossThreads) {
  plog::Capture capture;
  constexpr int kThreads = 4, kEach = 20000;
  {
    plog::Repeats repeats(target(), plog::Level::Warn, &fake_now);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          if (i % 1000 == 0) g_now_ms += 400;
          repeats("flood");
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  std::uint64_t total = 0;
  for (const auto& line : capture.messages()) {
    if (line == "flood") {
      ++total;
      continue;
    }
    unsigned long long n = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "flood (... %llu more times)", &n), 1) << line;
    total += n;
  }
  EXPECT_EQ(total, std::uint64_t{kThreads} * kEach);
}

}  // namespace
