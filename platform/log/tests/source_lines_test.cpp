// ctest labels: tsan
// The per-address line limit: each address's budget, the summaries, the safety net across
// addresses, the bounded table, the flushes, and writers on many threads at once.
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

// Small budgets, so the cases stay short: an address writes 3 lines at once, then one a
// second; all addresses together 10 at once, then one every 100 ms.
constexpr plog::SourceLines::Limits kLimits{3, 1s, 10, 100ms};

// Runs `c` on a fresh object; what it wrote, the destructor's flush left out unless the
// case ends with one.
std::vector<std::string> run(const Case& c) {
  plog::Capture capture;
  std::optional<plog::SourceLines> lines;
  lines.emplace(target(), kLimits, &fake_now);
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

std::vector<std::string> numbered(int from, int to, const std::string& source, char kind = 'a') {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::string(1, kind) + " " + std::to_string(i) + " from " + source);
  return out;
}

TEST(SourceLines, EachAddressItsOwnBudgetThenOneSummaryASecondForAll) {
  const Case cases[] = {
      {"the first few of one address are written as they are",
       {{0, "10.0.0.1"}, {5, "10.0.0.1"}, {6, "10.0.0.1"}},
       End::Flush,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.1", "a 2 from 10.0.0.1"}},
      {"an address that keeps to its pace is never folded", repeated(0, 60000, 1000, "10.0.0.1"), End::Flush,
       numbered(0, 60, "10.0.0.1")},
      {"a flood from one address: a line a second as it is, and a summary naming the address",
       repeated(0, 2500, 10, "10.0.0.1"),
       End::Flush,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.1", "a 2 from 10.0.0.1",
        // The window starts at the first line; the line at 1 s is the address's next place.
        "a 100 from 10.0.0.1", "a 3 from 10.0.0.1 (... 97 more times, from 10.0.0.1)", "a 200 from 10.0.0.1",
        "a 101 from 10.0.0.1 (... 99 more times, from 10.0.0.1)",
        "a 201 from 10.0.0.1 (... 49 more times, from 10.0.0.1)"}},
      {"another address's first lines are written during the flood",
       concat({repeated(0, 500, 1, "10.0.0.1"), {{200, "10.0.0.2"}, {300, "10.0.0.2"}}}),
       End::Flush,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.1", "a 2 from 10.0.0.1", "a 201 from 10.0.0.2", "a 302 from 10.0.0.2",
        "a 3 from 10.0.0.1 (... 497 more times, from 10.0.0.1)"}},
      {"a count gathered from several addresses says how many",
       concat({repeated(0, 900, 100, "10.0.0.1"), repeated(0, 900, 100, "10.0.0.2"), {{1000, "10.0.0.3"}}}),
       End::Flush,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.2", "a 2 from 10.0.0.1", "a 3 from 10.0.0.2", "a 4 from 10.0.0.1",
        "a 5 from 10.0.0.2", "a 18 from 10.0.0.3", "a 6 from 10.0.0.1 (... 12 more times, from 2 addresses)"}},
      {"kinds counted at once share the summary, the one counted longest first",
       concat({repeated(0, 2001, 10, "10.0.0.1", 'a'), repeated(5, 2001, 10, "10.0.0.2", 'b')}),
       End::Nothing,
       {"a 0 from 10.0.0.1", "b 1 from 10.0.0.2", "a 2 from 10.0.0.1", "b 3 from 10.0.0.2", "a 4 from 10.0.0.1",
        "b 5 from 10.0.0.2", "a 200 from 10.0.0.1",
        "a 6 from 10.0.0.1 (... 97 more times, from 10.0.0.1); b 7 from 10.0.0.2 (... 97 more times, from 10.0.0.2)",
        // Each address's next place; then "a" is counted first (at 1010 ms, "b" at 1015).
        "b 201 from 10.0.0.2", "a 400 from 10.0.0.1",
        "a 202 from 10.0.0.1 (... 99 more times, from 10.0.0.1); b 203 from 10.0.0.2 (... 99 more times, from "
        "10.0.0.2)"}},
      {"the lines of many addresses draw on the safety net", concat({one_each(40, 0), one_each(40, 1000)}),
       End::Nothing,
       [] {
         // The net's ten: the kind's first line among them.
         std::vector<std::string> lines;
         for (int i = 0; i < 10; ++i) lines.push_back("a " + std::to_string(i) + " from 10.0.0." + std::to_string(i));
         // A second later the net holds ten more, and the count of those held is due.
         lines.push_back("a 40 from 10.0.0.0");
         lines.push_back("a 10 from 10.0.0.10 (... 30 more times, from 30 addresses)");
         for (int i = 1; i < 10; ++i)
           lines.push_back("a " + std::to_string(40 + i) + " from 10.0.0." + std::to_string(i));
         return lines;
       }()},
      {"the first line of a kind is written when every budget is spent",
       concat({repeated(0, 100, 1, "10.0.0.1"), {{100, "10.0.0.1", 'b'}, {101, "10.0.0.1", 'b'}}}),
       End::Flush,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.1", "a 2 from 10.0.0.1", "b 100 from 10.0.0.1",
        "a 3 from 10.0.0.1 (... 97 more times, from 10.0.0.1); b 101 from 10.0.0.1 (... 1 more times, from "
        "10.0.0.1)"}},
      {"an address quiet for a while has its whole burst back",
       concat({repeated(0, 40, 10, "10.0.0.1"), repeated(70000, 70040, 10, "10.0.0.1")}),
       End::Nothing,
       {"a 0 from 10.0.0.1", "a 1 from 10.0.0.1", "a 2 from 10.0.0.1", "a 4 from 10.0.0.1",
        "a 3 from 10.0.0.1 (... 1 more times, from 10.0.0.1)", "a 5 from 10.0.0.1", "a 6 from 10.0.0.1"}},
      {"flush writes every kind's count",
       concat({repeated(0, 500, 10, "10.0.0.1", 'a'), repeated(1, 500, 10, "10.0.0.2", 'b')}),
       End::Flush,
       {"a 0 from 10.0.0.1", "b 1 from 10.0.0.2", "a 2 from 10.0.0.1", "b 3 from 10.0.0.2", "a 4 from 10.0.0.1",
        "b 5 from 10.0.0.2",
        "a 6 from 10.0.0.1 (... 47 more times, from 10.0.0.1); b 7 from 10.0.0.2 (... 47 more times, from 10.0.0.2)"}},
      {"the owner's flush waits for a quiet second",
       concat({repeated(0, 500, 10, "10.0.0.1", 'a'),
               repeated(1, 500, 10, "10.0.0.2", 'b'),
               {{900, "", 'q'}, {1000, "10.0.0.1", 'a'}, {1990, "", 'q'}, {2000, "", 'q'}}}),
       End::Nothing,
       {"a 0 from 10.0.0.1", "b 1 from 10.0.0.2", "a 2 from 10.0.0.1", "b 3 from 10.0.0.2", "a 4 from 10.0.0.1",
        "b 5 from 10.0.0.2", "a 100 from 10.0.0.1",
        "a 6 from 10.0.0.1 (... 47 more times, from 10.0.0.1); b 7 from 10.0.0.2 (... 47 more times, from 10.0.0.2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.lines);
  }
}

// Past the table's bound the address seen longest ago is forgotten (its budget whole
// again), however many it sent; one seen since stays.
TEST(SourceLines, PastTheBoundTheAddressSeenLongestAgoIsForgotten) {
  plog::Capture capture;
  g_now_ms = 0;  // no budget grows back in this test
  plog::SourceLines lines(target(), {3, 1s, 100000, 1ms}, &fake_now);
  auto spent = [&](const std::string& source) {
    capture.clear();
    lines.warn(source, "x from {}", source);
    return capture.messages().empty();
  };
  for (int i = 0; i < 3; ++i) {
    lines.warn("a", "x from {}", "a");
    lines.warn("b", "x from {}", "b");
  }
  ASSERT_TRUE(spent("a"));
  ASSERT_TRUE(spent("b"));
  const std::size_t others = plog::SourceLines::kMaxSources - 2;
  for (std::size_t i = 0; i < others; ++i) lines.warn("o" + std::to_string(i), "x from {}", i);
  ASSERT_TRUE(spent("a"));  // the table is full; "b" is now the one seen longest ago
  lines.warn("new", "x from {}", "new");
  EXPECT_TRUE(spent("a"));
  EXPECT_FALSE(spent("b"));
}

// On the steady clock, what is counted is written a second after the lines stop, while the
// object lives.
TEST(SourceLines, CountsHeldAreWrittenOnceTheLinesStop) {
  plog::Capture capture;
  plog::SourceLines lines(target(), {3, 1h, 100, 1ms});
  for (int i = 0; i < 10; ++i) lines.error("10.0.0.1", "e {}", i);
  const std::vector<std::string> expected{"e 0", "e 1", "e 2", "e 3 (... 7 more times, from 10.0.0.1)"};
  for (int waited = 0; waited < 300 && capture.messages() != expected; ++waited) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.messages(), expected);
}

TEST(SourceLines, WhatIsCountedIsWrittenWhenTheOwnerGoesAway) {
  plog::Capture capture;
  {
    plog::SourceLines lines(target(), kLimits, &fake_now);
    for (int i = 0; i < 10; ++i) {
      g_now_ms = 100 + i;
      lines.error("10.0.0.1", "e {}", i);
    }
  }
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"e 0", "e 1", "e 2", "e 3 (... 7 more times, from 10.0.0.1)"}));
}

// Threads that write at once: every line is written or counted exactly once.
TEST(SourceLines, ConcurrentWritersLoseNothing) {
  plog::Capture capture;
  constexpr int kThreads = 4, kEach = 2000;
  {
    plog::SourceLines lines(target(), kLimits);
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
    if (m.find("(... ") == std::string::npos) {
      ++total;
      continue;
    }
    for (auto at = m.find("(... "); at != std::string::npos; at = m.find("(... ", at + 1)) {
      total += std::stoull(m.substr(at + 5));
    }
  }
  EXPECT_EQ(total, std::uint64_t{kThreads} * kEach);
}

}  // namespace
