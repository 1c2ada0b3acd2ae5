// ctest labels: tsan
// When the engine gives freed memory back: once the table has emptied after insertions
// and stayed empty, once per emptying.
#include "engine/memory_return.hpp"

#include "async/task.hpp"
#include "engine_support.hpp"

#include <atomic>

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

TEST(MemoryReturn, GivenBackOnceEachTimeTheTableHasEmptied) {
  Harness h;
  std::atomic<int> given{0};
  std::atomic<std::chrono::steady_clock::time_point::rep> given_at{0};
  auto task = async::spawn(h.runtime.executor(), engine::run_memory_return(h.engine, [&] {
                             given_at = std::chrono::steady_clock::now().time_since_epoch().count();
                             ++given;
                           }));
  // Waits for the table's lock, as the task's looks take it too.
  auto change = [&](const std::function<void(engine::Connections&)>& f) {
    h.run([&]() -> boost::asio::awaitable<void> { f(*co_await h.engine->connections->write()); }());
  };
  auto add = [&](const std::string& id) {
    change([&](engine::Connections& t) { t.insert(id, {"10.0.0.1", engine::make_shared_counter(), nullptr, {}}); });
  };
  auto remove = [&](const std::string& id) { change([&](engine::Connections& t) { t.remove(id); }); };
  const auto quiet = 2 * engine::MEMORY_RETURN_CHECK_EVERY + 300ms;

  std::this_thread::sleep_for(quiet);
  EXPECT_EQ(given, 0) << "nothing to give before any peer came";
  add("a");
  add("b");
  remove("a");
  std::this_thread::sleep_for(quiet);
  EXPECT_EQ(given, 0) << "not while an entry is left";

  remove("b");
  const auto emptied = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return given == 1; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(given_at.load())) - emptied,
            engine::MEMORY_RETURN_CHECK_EVERY - 10ms)
      << "the closes get their time";
  std::this_thread::sleep_for(quiet);
  EXPECT_EQ(given, 1) << "once while it stays empty";

  // Entries that come and go between two looks count too.
  add("c");
  remove("c");
  ASSERT_TRUE(eventually([&] { return given == 2; }, 5s));
  task.abort();
  EXPECT_TRUE(h.run(task.join()).error().cancelled());
}

}  // namespace
