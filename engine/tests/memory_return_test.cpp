// ctest labels: tsan
// When the engine gives freed memory back: once the table has emptied after insertions, or
// fallen well below its peak while entries remain, once per fall; and what happens when
// the thread that gives it back cannot be started.
#include "engine/memory_return.hpp"

#include "async/task.hpp"
#include "engine_support.hpp"

#include <atomic>
#include <cerrno>
#include <sstream>
#include <system_error>

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

// Looks written as the table's sizes, "0 20 10"; the insertions between two looks are the
// rise, or k for "size+k" (entries that came and went between the looks count there).
std::vector<std::pair<std::size_t, std::uint64_t>> looks(const std::string& text) {
  std::vector<std::pair<std::size_t, std::uint64_t>> out;
  std::istringstream in(text);
  std::size_t before = 0;
  std::uint64_t inserted = 0;
  for (std::string word; in >> word;) {
    const auto plus = word.find('+');
    const std::size_t size = std::stoul(word.substr(0, plus));
    inserted += plus != std::string::npos ? std::stoul(word.substr(plus + 1)) : size > before ? size - before : 0;
    out.emplace_back(size, inserted);
    before = size;
  }
  return out;
}

TEST(MemoryReturnRule, GivesBackAtTheseLooks) {
  static_assert(engine::MEMORY_RETURN_MIN_FALL == 10, "the rows' falls are written around 10");
  struct Row {
    const char* what;
    std::string sizes;
    std::vector<std::size_t> given;  // the looks (from 0) that give back
  };
  const std::vector<Row> rows = {
      {"nothing before any peer came", "0 0 0 0", {}},
      {"emptied after peers: at the second empty look", "0 2 1 0 0 0 0", {4}},
      {"entries that came and went between two looks count", "0 0+1 0 0", {2}},
      {"not while entries keep coming to an empty table", "0 1 0+1 0+1 0+1 0", {5}},
      {"fallen to half its peak while peers remain", "1 21 21 10 10 10 10", {4}},
      {"a peak that wobbles, then all but one leave", "1 40 35 38 1 1 1 1", {5}},
      {"a churn no look sees: a burst, then peers that open and close between looks",
       "1 1+220 1+40 1+40 1+40 1 1 1",
       {2, 5}},
      {"a steady table while a page restarts at every look", "30 30+1 30+1 30+1 30+1", {}},
      {"the fall that reaches zero with a page restarting", "0 30 30 0+1 1+1 0+1 1+1", {4}},
      {"not a fall: just above half", "1 21 11 11 11 11", {}},
      {"half, but less than the least fall below the peak", "0 18 9 9 9 9", {}},
      {"a dip between two rises", "0 40 10 40 10 40", {}},
      {"a tiny peak wobbles without giving back", "1 3 1 2 1 1 3 1 1", {}},
      {"... until it empties", "1 3 1 0 0 0", {4}},
      {"a steady table", "0 30 30 30 30 30 30", {}},
      {"wobbles above half", "0 30 25 20 28 16 30 20 20", {}},
      {"a sawtooth: once per fall", "0 40 40 5 5 5 40 40 5 5 5", {4, 9}},
      {"the peak is the highest since the last give-back", "0 20 10 30 15 15 15", {5}},
      {"a slow decline: at each halving, then empty", "0 40 30 20 20 15 10 10 10 5 5 0 0 0", {4, 7, 12}},
      {"after a fall the empty table gives back what was left", "0 40 1 1 0 0 0", {3, 5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    engine::MemoryReturnRule rule;
    std::vector<std::size_t> given;
    const auto seq = looks(row.sizes);
    for (std::size_t i = 0; i < seq.size(); ++i) {
      if (rule.look(seq[i].first, seq[i].second)) {
        given.push_back(i);
        rule.given_back();
      }
    }
    EXPECT_EQ(given, row.given) << row.sizes;
  }
}

TEST(MemoryReturnRule, AskedAgainUntilGivenBack) {
  for (const char* sizes : {"0 40 5 5 5 5", "0 3 0 0 0 0"}) {
    SCOPED_TRACE(sizes);
    engine::MemoryReturnRule rule;
    const auto seq = looks(sizes);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(rule.look(seq[i].first, seq[i].second)) << i;
    // The give-back at the fourth look failed; the fifth asks again, and not after.
    EXPECT_TRUE(rule.look(seq[3].first, seq[3].second));
    EXPECT_TRUE(rule.look(seq[4].first, seq[4].second));
    rule.given_back();
    EXPECT_FALSE(rule.look(seq[5].first, seq[5].second));
  }
}

TEST(MemoryReturn, OneThreadAtATimeAndAgainAfterAFailedStart) {
  std::function<void()> held;
  int starts = 0;
  auto hold = [&](std::function<void()> work) {
    ++starts;
    held = std::move(work);
  };
  engine::return_free_memory(hold);
  engine::return_free_memory(hold);
  EXPECT_EQ(starts, 1) << "not while one runs";
  held();
  engine::return_free_memory(hold);
  EXPECT_EQ(starts, 2) << "once it has ended";
  held();

  auto fail = [&](std::function<void()>) {
    ++starts;
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  EXPECT_THROW(engine::return_free_memory(fail), std::system_error);
  engine::return_free_memory(hold);
  EXPECT_EQ(starts, 4) << "a failed start leaves nothing running";
  held();

  // A real thread, which ends by itself.
  engine::return_free_memory();
  EXPECT_TRUE(eventually([&] {
    engine::return_free_memory(hold);
    return starts == 5;
  }));
  held();
}

// Waits for the table's lock, as the task's looks take it too.
void change(Harness& h, const std::function<void(engine::Connections&)>& f) {
  h.run([&]() -> boost::asio::awaitable<void> { f(*co_await h.engine->connections->write()); }());
}
void add_entry(Harness& h, const std::string& id) {
  change(h, [&](engine::Connections& t) { t.insert(id, {"10.0.0.1", engine::make_shared_counter(), nullptr, {}}); });
}
void remove_entry(Harness& h, const std::string& id) {
  change(h, [&](engine::Connections& t) { t.remove(id); });
}

TEST(MemoryReturn, GivenBackOnceEachTimeTheTableHasEmptied) {
  Harness h;
  std::atomic<int> given{0};
  std::atomic<std::chrono::steady_clock::time_point::rep> given_at{0};
  auto task = async::spawn(h.runtime.executor(), engine::run_memory_return(h.engine, [&] {
                             given_at = std::chrono::steady_clock::now().time_since_epoch().count();
                             ++given;
                           }));
  const auto quiet = 2 * engine::MEMORY_RETURN_CHECK_EVERY + 300ms;

  std::this_thread::sleep_for(quiet);
  EXPECT_EQ(given, 0) << "nothing to give before any peer came";
  add_entry(h, "a");
  add_entry(h, "b");
  remove_entry(h, "a");
  std::this_thread::sleep_for(quiet);
  EXPECT_EQ(given, 0) << "not while an entry is left";

  remove_entry(h, "b");
  const auto emptied = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return given == 1; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(given_at.load())) - emptied,
            engine::MEMORY_RETURN_CHECK_EVERY - 10ms)
      << "the closes get their time";
  std::this_thread::sleep_for(quiet);
  EXPECT_EQ(given, 1) << "once while it stays empty";

  // Entries that come and go between two looks count too.
  add_entry(h, "c");
  remove_entry(h, "c");
  ASSERT_TRUE(eventually([&] { return given == 2; }, 5s));
  task.abort();
  EXPECT_TRUE(h.run(task.join()).error().cancelled());
}

// The table falls well below its peak while one entry stays, then empties, through the
// task: the sizes reach the rule.
TEST(MemoryReturn, GivenBackAfterAFallWhileAnEntryStays) {
  Harness h;
  std::atomic<int> given{0};
  auto task = async::spawn(h.runtime.executor(), engine::run_memory_return(
                                                     h.engine, [&] { ++given; }, 10ms));
  const int peers = 2 * static_cast<int>(engine::MEMORY_RETURN_MIN_FALL);
  // Whether a look sees them or not: their insertions are counted.
  for (int i = 0; i < peers; ++i) add_entry(h, "p" + std::to_string(i));
  for (int i = 1; i < peers; ++i) remove_entry(h, "p" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return given == 1; }, 5s)) << "one entry stays";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(given, 1) << "once while it stays";
  remove_entry(h, "p0");
  ASSERT_TRUE(eventually([&] { return given == 2; }, 5s)) << "then empty";
  task.abort();
  EXPECT_TRUE(h.run(task.join()).error().cancelled());
}

// A give-back whose thread cannot be started at first: one warning per run of failures,
// and the task tries again at the next looks until it has given back.
TEST(MemoryReturn, TriesAgainWhenTheThreadCannotStart) {
  Capture capture;
  Harness h;
  std::atomic<int> calls{0}, failures{0};  // failures: the calls still to fail
  auto task = async::spawn(h.runtime.executor(), engine::run_memory_return(
                                                     h.engine,
                                                     [&] {
                                                       ++calls;
                                                       if (failures > 0) {
                                                         --failures;
                                                         throw std::system_error(EAGAIN, std::generic_category(),
                                                                                 "thread");
                                                       }
                                                     },
                                                     10ms));
  const std::string warning = std::string("Failed to start returning freed memory to the system: ") +
                              std::system_error(EAGAIN, std::generic_category(), "thread").what() + "; will try again";
  failures = 3;
  add_entry(h, "a");
  remove_entry(h, "a");
  ASSERT_TRUE(eventually([&] { return calls == 4; }, 10s)) << "three failures, then one that started";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 4) << "nothing more while the table stays empty";
  EXPECT_EQ(count_lines(capture, warning), 1);
  EXPECT_TRUE(has_line(capture, Level::Warn, warning));

  failures = 1;
  add_entry(h, "b");
  remove_entry(h, "b");
  ASSERT_TRUE(eventually([&] { return calls == 6; }, 10s)) << "a failure, then one that started";
  EXPECT_EQ(count_lines(capture, warning), 2) << "a new run of failures";
  EXPECT_FALSE(task.is_finished());
  task.abort();
  EXPECT_TRUE(h.run(task.join()).error().cancelled());
}

}  // namespace
