// ctest labels: tsan
// The per-address line limit: first lines, summaries, the shared first-line budget, the
// flushes, and writers on many threads at once.
#include "log/source_lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plog = platform::log;
using namespace std::chrono_literals;

namespace {

std::atomic<std::int64_t> g_now_ms{0};
plog::SourceLines::Clock::time_point fake_now() {
  return plog::SourceLines::Clock::time_point(std::chrono::milliseconds(g_now_ms.load()));
}

const plog::Target& target() {
  static const plog::Target t("source_lines_test");
  return t;
}

// One line of a script: at `ms`, from `source`, of kind "a" or "b", numbered `n`; or, of
// kind 'q', the owner's flush_if_quiet().
struct Event {
  int ms;
  std::string source;
  char kind = 'a';
};

enum class End { Nothing, Flush };

struct Case {
  const char* name;
  std::vector<Event> events;
  End end;
  std::vector<std::string> lines;
};

std::vector<Event> repeated(int from_ms, int to_ms, int every_ms, const std::string& source, char kind = 'a') {
  std::vector<Event> out;
  for (int t = from_ms; t < to_ms; t += every_ms) out.push_back({t, source, kind});
  return out;
}

std::vector<Event> concat(std::vector<std::vector<Event>> parts) {
  std::vector<Event> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  std::stable_sort(out.begin(), out.end(), [](const Event& x, const Event& y) { return x.ms < y.ms; });
  return out;
}

std::vector<Event> one_each(int sources, int ms = 0) {
  std::vector<Event> out;
  for (int i = 0; i < sources; ++i) out.push_back({ms, "10.0.0." + std::to_string(i)});
  return out;
}

// Runs `c` on a fresh object; what it wrote, the destructor's flush left out unless the
// case ends with one.
std::vector<std::string> run(const Case& c) {
  plog::Capture capture;
  std::optional<plog::SourceLines> lines;
  lines.emplace(target(), &fake_now);
  int n = 0;
  for (const auto& e : c.events) {
    g_now_ms = e.ms;
    if (e.kind == 'q') {
      lines->flush_if_quiet();
    } else if (e.kind == 'a') {
      lines->warn(e.source, "a {} from {}", n++, e.source);
    } else {
      lines->info(e.source, "b {} from {}", n++, e.source);
    }
  }
  if (c.end == End::Flush) lines->flush();
  auto written = capture.messages();
  capture.clear();
  lines.reset();
  return written;
}

TEST(SourceLines, FirstFewPerAddressThenOneSummaryASecondForAll) {
  const Case cases[] = {
      {"the first few of one address are written as they are",
       {{0, "10.0.0.1"}, {5, "10.0.0.1"}, {6, "10.0.0.1"}},
       End::Flush,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.1", "a 2 from 10.0.0.1"}},
      {"a flood from one address: its line a second with the count",
       repeated(0, 2500, 10, "10.0.0.1"),
       End::Flush,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.1", "a 2 from 10.0.0.1",
        // The window starts at the first line: from the 4th (30 ms) to the one at 1 s, and so on.
        "a 100 from 10.0.0.1 (... 98 more times)", "a 200 from 10.0.0.1 (... 100 more times)",
        "a 201 from 10.0.0.1 (... 49 more times)"}},
      {"another address's first lines are written during the flood",
       concat({repeated(0, 500, 1, "10.0.0.1"), {{200, "10.0.0.2"}, {300, "10.0.0.2"}}}),
       End::Flush,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.1", "a 2 from 10.0.0.1", "a 201 from 10.0.0.2", "a 302 from 10.0.0.2",
        "a 3 from 10.0.0.1 (... 497 more times)"}},
      {"a count gathered from several addresses says how many",
       concat({repeated(0, 900, 100, "10.0.0.1"), repeated(0, 900, 100, "10.0.0.2"), {{1000, "10.0.0.3"}}}),
       End::Flush,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.2", "a 2 from 10.0.0.1", "a 3 from 10.0.0.2", "a 4 from 10.0.0.1",
        "a 5 from 10.0.0.2", "a 18 from 10.0.0.3", "a 6 from 10.0.0.1 (... 12 more times, from 2 addresses)"}},
      {"two kinds flooding share one summary a second, the kind counted longest first",
       concat({repeated(0, 3001, 10, "10.0.0.1", 'a'), repeated(5, 3001, 10, "10.0.0.1", 'b')}),
       End::Nothing,
       {"a 0 from 10.0.0.1", "b 1 from 10.0.0.1", "a 2 from 10.0.0.1", "b 3 from 10.0.0.1", "a 4 from 10.0.0.1",
        "b 5 from 10.0.0.1", "a 200 from 10.0.0.1 (... 98 more times)", "b 7 from 10.0.0.1 (... 197 more times)",
        "a 600 from 10.0.0.1 (... 200 more times)"}},
      {"the first lines of many addresses draw on one budget", concat({one_each(40, 0), one_each(40, 1000)}),
       End::Nothing,
       [] {
         std::vector<std::string> lines;
         for (int i = 0; i < 30; ++i) lines.push_back("a " + std::to_string(i) + " from 10.0.0." + std::to_string(i));
         // A second later the budget holds five more, and the count of those held is due.
         lines.push_back("a 40 from 10.0.0.0");
         lines.push_back("a 30 from 10.0.0.30 (... 10 more times, from 10 addresses)");
         for (int i = 1; i < 5; ++i)
           lines.push_back("a " + std::to_string(40 + i) + " from 10.0.0." + std::to_string(i));
         return lines;
       }()},
      {"an address quiet for a minute starts afresh",
       concat({repeated(0, 40, 10, "10.0.0.1"), repeated(70000, 70040, 10, "10.0.0.1")}),
       End::Nothing,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.1", "a 2 from 10.0.0.1", "a 4 from 10.0.0.1",
        "a 3 from 10.0.0.1 (... 1 more times)", "a 5 from 10.0.0.1", "a 6 from 10.0.0.1"}},
      {"flush writes every kind's count",
       concat({repeated(0, 500, 10, "10.0.0.1", 'a'), repeated(1, 500, 10, "10.0.0.2", 'b')}),
       End::Flush,
       {"a 0 from 10.0.0.1", "b 1 from 10.0.0.2", "a 2 from 10.0.0.1", "b 3 from 10.0.0.2", "a 4 from 10.0.0.1",
        "b 5 from 10.0.0.2", "a 6 from 10.0.0.1 (... 47 more times)", "b 7 from 10.0.0.2 (... 47 more times)"}},
      {"the owner's flush waits for a quiet second",
       concat({repeated(0, 500, 10, "10.0.0.1", 'a'),
               repeated(1, 500, 10, "10.0.0.2", 'b'),
               {{900, "", 'q'}, {1000, "10.0.0.1", 'a'}, {1990, "", 'q'}, {2000, "", 'q'}}}),
       End::Nothing,
       {"a 0 from 10.0.0.1", "b 1 from 10.0.0.2", "a 2 from 10.0.0.1", "b 3 from 10.0.0.2", "a 4 from 10.0.0.1",
        "b 5 from 10.0.0.2", "a 100 from 10.0.0.1 (... 48 more times)", "b 7 from 10.0.0.2 (... 47 more times)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.lines);
  }
}

TEST(SourceLines, WhatIsCountedIsWrittenWhenTheOwnerGoesAway) {
  plog::Capture capture;
  {
    plog::SourceLines lines(target(), &fake_now);
    for (int i = 0; i < 10; ++i) {
      g_now_ms = 100 + i;
      lines.error("10.0.0.1", "e {}", i);
    }
  }
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"e 0", "e 1", "e 2", "e 3 (... 7 more times)"}));
}

// Threads that write at once: every line is written or counted exactly once.
TEST(SourceLines, ConcurrentWritersLoseNothing) {
  plog::Capture capture;
  constexpr int kThreads = 4, kEach = 2000;
  {
    plog::SourceLines lines(target());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&lines, t] {
        for (int i = 0; i < kEach; ++i) lines.warn("10.0.0." + std::to_string(t), "w {}", i);
      });
    }
    for (auto& t : threads) t.join();
  }
  std::uint64_t total = 0;
  for (const auto& m : capture.messages()) {
    const auto at = m.find("(... ");
    total += at == std::string::npos ? 1 : std::stoull(m.substr(at + 5));
  }
  EXPECT_EQ(total, std::uint64_t{kThreads} * kEach);
}

}  // namespace
