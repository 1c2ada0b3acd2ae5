// ctest labels: tsan
// The loop thread drives the shared context and contexts of their own side by side: their
// sources run there, wake-ups from other threads and from other contexts' dispatches get
// through, a descriptor closed and reopened under the same number is watched again, by the
// same context or another, and a number the loop no longer owns is never handed to the kernel.
#include "loop.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using platform::rtc::detail::Loop;
using namespace std::chrono_literals;

namespace {

// Runs `fn` on the loop thread and waits for it.
void on_loop(std::function<void()> fn) {
  std::promise<void> done;
  Loop::instance().post([&] {
    fn();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

struct Call {
  std::function<gboolean()> fn;
};

gboolean run_call(gpointer data) { return static_cast<Call*>(data)->fn(); }
void free_call(gpointer data) { delete static_cast<Call*>(data); }

GSource* attach_callback(GSource* source, GMainContext* context, std::function<gboolean()> fn) {
  g_source_set_callback(source, run_call, new Call{std::move(fn)}, free_call);
  g_source_attach(source, context);
  return source;
}

// A source that watches `fd` for input and calls `fn` with what poll reported.
GSource* watch_fd(GMainContext* context, int fd, std::function<gboolean(unsigned)> fn) {
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  struct FdCall {
    std::function<gboolean(unsigned)> fn;
  };
  g_source_set_callback(source,
                        reinterpret_cast<GSourceFunc>(
                            reinterpret_cast<void (*)()>(+[](int, GIOCondition condition, gpointer data) -> gboolean {
                              return static_cast<FdCall*>(data)->fn(condition);
                            })),
                        new FdCall{std::move(fn)}, [](gpointer data) { delete static_cast<FdCall*>(data); });
  g_source_attach(source, context);
  return source;
}

// Closed on the loop thread, as libnice closes its sockets there: the loop still updates
// its epoll set for a descriptor a destroyed source watched.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (Loop::instance().in_loop()) {
      close_both();
    } else {
      on_loop([this] { close_both(); });
    }
  }
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
  void poke() const { ASSERT_EQ(::write(write, "x", 1), 1); }
};

class LoopContextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    on_loop([&] { context_ = Loop::instance().add_context(); });
  }
  void TearDown() override {
    on_loop([&] { Loop::instance().remove_context(context_); });
    g_main_context_unref(context_);
  }
  GMainContext* context_ = nullptr;
};

}  // namespace

TEST_F(LoopContextsTest, SourcesAttachedFromAnotherThreadRunOnTheLoop) {
  std::promise<bool> idle, timeout;
  GSource* s = attach_callback(g_idle_source_new(), context_, [&] {
    idle.set_value(Loop::instance().in_loop());
    return G_SOURCE_REMOVE;
  });
  g_source_unref(s);
  const auto armed = std::chrono::steady_clock::now();
  s = attach_callback(g_timeout_source_new(30), context_, [&] {
    timeout.set_value(Loop::instance().in_loop());
    return G_SOURCE_REMOVE;
  });
  g_source_unref(s);
  auto idle_ran = idle.get_future();
  auto timeout_ran = timeout.get_future();
  ASSERT_EQ(idle_ran.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(idle_ran.get());
  ASSERT_EQ(timeout_ran.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(timeout_ran.get());
  EXPECT_GE(std::chrono::steady_clock::now() - armed, 30ms);
}

// Work attached to one context from inside another's dispatch: no thread is waiting to
// be woken, yet the loop has to notice it before it next sleeps for long.
TEST_F(LoopContextsTest, AttachFromAnotherContextsDispatchWakesIt) {
  Pipe pipe;
  std::promise<void> reached_shared, reached_own;
  GMainContext* own = context_;
  GSource* watch = nullptr;
  on_loop([&] {
    watch = watch_fd(own, pipe.read, [&, own](unsigned) {
      char c;
      (void)::read(pipe.read, &c, 1);
      // From this context's dispatch, onto the shared one and back onto this one.
      GSource* a = attach_callback(g_idle_source_new(), Loop::instance().context(), [&, own] {
        reached_shared.set_value();
        GSource* b = attach_callback(g_idle_source_new(), own, [&] {
          reached_own.set_value();
          return G_SOURCE_REMOVE;
        });
        g_source_unref(b);
        return G_SOURCE_REMOVE;
      });
      g_source_unref(a);
      return G_SOURCE_CONTINUE;
    });
  });
  pipe.poke();
  EXPECT_EQ(reached_shared.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reached_own.get_future().wait_for(5s), std::future_status::ready);
  on_loop([&] {
    g_source_destroy(watch);
    g_source_unref(watch);
  });
}

// A watched descriptor is closed and a new one gets its number within one dispatch: the
// context's list of descriptors looks the same afterwards, yet the new one must be watched.
TEST_F(LoopContextsTest, DescriptorReopenedUnderTheSameNumberIsWatched) {
  auto first = std::make_unique<Pipe>();
  auto second = std::make_unique<Pipe>();
  std::promise<void> second_read;
  GSource* watch = nullptr;
  GMainContext* own = context_;
  std::atomic<int> number{-1};
  on_loop([&] {
    watch = watch_fd(own, first->read, [&, own](unsigned) {
      // Replace the watch and its pipe by a new pipe under the same number. dup2 closes the
      // old one and reuses its number in one step: between a close and a new pipe another
      // thread could take the number (a thread checker opens files to write its reports).
      g_source_destroy(watch);
      g_source_unref(watch);
      auto fresh = std::make_unique<Pipe>();
      const int old_read = first->read;
      first->read = -1;
      first->close_both();
      if (::dup2(fresh->read, old_read) == old_read) {
        ::close(fresh->read);
        fresh->read = old_read;
      }
      second = std::move(fresh);
      number = old_read;
      watch = watch_fd(own, second->read, [&](unsigned) {
        char c;
        (void)::read(second->read, &c, 1);
        second_read.set_value();
        return G_SOURCE_REMOVE;
      });
      return G_SOURCE_REMOVE;
    });
  });
  first->poke();
  // Let the replacement happen and the loop settle before the new pipe gets data.
  for (int i = 0; i < 100 && number < 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(number, 0);
  on_loop([] {});
  ASSERT_EQ(second->read, number.load()) << "the new pipe did not get the old number; nothing to test";
  std::this_thread::sleep_for(50ms);
  second->poke();
  EXPECT_EQ(second_read.get_future().wait_for(5s), std::future_status::ready);
  on_loop([&] { g_source_unref(watch); });
}

// One context's descriptor is closed and, before the loop has looked at that context again,
// its number goes to another context on the same loop: as the new wake-up of a context added
// in that pass (the old owner going on, or removed in the same pass), or as a descriptor a
// source on an existing context watches. The new one must be watched all the same.
TEST(LoopDescriptorNumbers, NumberReusedByAnotherContextIsWatched) {
  enum class Reuse { kNewContextWakeup, kNewContextWakeupOwnerRemoved, kOtherContextsSource };
  for (const Reuse reuse :
       {Reuse::kNewContextWakeup, Reuse::kNewContextWakeupOwnerRemoved, Reuse::kOtherContextsSource}) {
    SCOPED_TRACE(static_cast<int>(reuse));
    GMainContext* owner = nullptr;
    GMainContext* other = nullptr;
    on_loop([&] {
      owner = Loop::instance().add_context();
      if (reuse == Reuse::kOtherContextsSource) other = Loop::instance().add_context();
    });
    Pipe first;
    std::promise<void> heard;
    GSource* watch = nullptr;
    on_loop([&] {
      watch = watch_fd(owner, first.read, [&](unsigned) {
        char c;
        (void)::read(first.read, &c, 1);
        heard.set_value();
        return G_SOURCE_CONTINUE;
      });
    });
    first.poke();  // once it has been heard, the loop has it in its epoll set
    ASSERT_EQ(heard.get_future().wait_for(5s), std::future_status::ready);

    const int number = first.read;
    int reused = -1;
    std::unique_ptr<Pipe> second;
    std::promise<void> ran;
    GSource* work = nullptr;
    on_loop([&] {
      g_source_destroy(watch);
      g_source_unref(watch);
      if (reuse == Reuse::kOtherContextsSource) {
        // dup2 closes the old descriptor and gives its number to the new pipe in one step.
        second = std::make_unique<Pipe>();
        if (::dup2(second->read, first.read) == first.read) {
          ::close(second->read);
          second->read = first.read;
        }
        first.read = -1;
        reused = second->read;
        work = watch_fd(other, second->read, [&](unsigned) {
          char c;
          (void)::read(second->read, &c, 1);
          ran.set_value();
          return G_SOURCE_REMOVE;
        });
        return;
      }
      ::close(first.read);
      first.read = -1;
      // The lowest free number is the one just closed, unless another was free below it.
      reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::close(reused);
      other = Loop::instance().add_context();  // its wake-up takes that number
      if (reuse == Reuse::kNewContextWakeupOwnerRemoved) Loop::instance().remove_context(owner);
      // Attached from outside the new context's dispatch: only its wake-up tells the loop.
      work = attach_callback(g_idle_source_new(), other, [&] {
        ran.set_value();
        return G_SOURCE_REMOVE;
      });
    });
    ASSERT_EQ(reused, number) << "the number did not come back; nothing to test";
    if (reuse == Reuse::kOtherContextsSource) {
      on_loop([] {});
      std::this_thread::sleep_for(20ms);
      second->poke();
    }
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    on_loop([&] {
      g_source_destroy(work);
      g_source_unref(work);
      Loop::instance().remove_context(other);
      if (reuse != Reuse::kNewContextWakeupOwnerRemoved) Loop::instance().remove_context(owner);
    });
    g_main_context_unref(other);
    g_main_context_unref(owner);
  }
}

// Two contexts watch one descriptor: both hear of it, and one leaving keeps the other.
TEST_F(LoopContextsTest, ContextsSharingADescriptor) {
  Pipe pipe;
  GMainContext* other = nullptr;
  on_loop([&] { other = Loop::instance().add_context(); });
  std::atomic<int> heard_own{0}, heard_other{0};
  GSource *a = nullptr, *b = nullptr;
  on_loop([&] {
    a = watch_fd(context_, pipe.read, [&](unsigned) {
      ++heard_own;
      return G_SOURCE_CONTINUE;
    });
    b = watch_fd(other, pipe.read, [&](unsigned) {
      ++heard_other;
      return G_SOURCE_CONTINUE;
    });
  });
  pipe.poke();  // left unread: both keep hearing of it
  for (int i = 0; i < 500 && (heard_own < 1 || heard_other < 1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(heard_own.load(), 1);
  EXPECT_GE(heard_other.load(), 1);
  on_loop([&] {
    g_source_destroy(a);
    g_source_unref(a);
    Loop::instance().remove_context(other);
  });
  const int before = heard_other.load();
  const int own_before = heard_own.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heard_other.load(), before) << "a removed context still ran";
  EXPECT_EQ(heard_own.load(), own_before) << "a destroyed source still ran";
  // The shared descriptor is still watched for a source that remains.
  std::promise<void> heard;
  GSource* c = nullptr;
  on_loop([&] {
    c = watch_fd(context_, pipe.read, [&](unsigned) {
      char ch;
      (void)::read(pipe.read, &ch, 1);
      heard.set_value();
      return G_SOURCE_REMOVE;
    });
  });
  EXPECT_EQ(heard.get_future().wait_for(5s), std::future_status::ready);
  on_loop([&] {
    g_source_unref(b);
    g_source_unref(c);
  });
  g_main_context_unref(other);
}

// A watched descriptor is closed by its owner on the loop thread and its number taken by
// another thread before the loop's next pass: the loop must leave that number alone, both
// when the context goes on and when it is removed in the same pass. The two threads hand
// over through relaxed atomics only, so a thread checker sees the loop's later use of the
// number as the race it would be.
TEST(LoopDescriptorNumbers, NumberTakenByAnotherThreadIsLeftAlone) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "context removed in that pass" : "context goes on");
    GMainContext* context = nullptr;
    on_loop([&] { context = Loop::instance().add_context(); });
    Pipe pipe;
    std::promise<void> heard;
    GSource* watch = nullptr;
    on_loop([&] {
      watch = watch_fd(context, pipe.read, [&](unsigned) {
        char c;
        (void)::read(pipe.read, &c, 1);
        heard.set_value();
        return G_SOURCE_CONTINUE;
      });
    });
    pipe.poke();  // once it has been heard, the loop has it in its epoll set
    ASSERT_EQ(heard.get_future().wait_for(5s), std::future_status::ready);

    const int number = pipe.read;
    std::atomic<bool> closed{false}, taken{false};
    int reopened = -1;
    std::thread other([&] {
      while (!closed.load(std::memory_order_relaxed)) std::this_thread::yield();
      std::vector<int> lower;  // numbers below it that happened to be free
      for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd == number) reopened = fd;
        if (fd < number && fd >= 0) lower.push_back(fd);
        if (fd > number) ::close(fd);
        if (fd < 0 || fd >= number) break;
      }
      for (int fd : lower) ::close(fd);
      taken.store(true, std::memory_order_relaxed);
    });
    std::atomic<bool> looked{false};
    Loop::instance().post([&] {
      g_source_destroy(watch);
      g_source_unref(watch);
      ::close(pipe.read);
      pipe.read = -1;
      if (removed) {
        Loop::instance().remove_context(context);  // reaped at the end of this pass
      } else {
        // Runs in the context's next dispatch, just before it looks at its sources again.
        GSource* s = attach_callback(g_idle_source_new(), context, [&] {
          looked.store(true, std::memory_order_relaxed);
          return G_SOURCE_REMOVE;
        });
        g_source_unref(s);
      }
      closed.store(true, std::memory_order_relaxed);
      // The pass goes on once the number belongs to the other thread.
      while (!taken.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
    other.join();
    for (int i = 0; i < 5000 && !removed && !looked.load(std::memory_order_relaxed); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    on_loop([] {});  // only now ordered after the other thread: the loop is past that point
    if (reopened >= 0) ::close(reopened);
    if (!removed) on_loop([&] { Loop::instance().remove_context(context); });
    g_main_context_unref(context);
    ASSERT_EQ(reopened, number) << "another thread took the number first; nothing to test";
  }
}

// As poll() would: a descriptor that is not open is reported invalid, not ignored.
TEST_F(LoopContextsTest, ClosedDescriptorIsReportedInvalid) {
  int fd;
  {
    Pipe pipe;
    fd = pipe.read;
  }
  std::promise<unsigned> reported;
  GSource* watch = nullptr;
  on_loop([&] {
    watch = watch_fd(context_, fd, [&](unsigned condition) {
      reported.set_value(condition);
      return G_SOURCE_REMOVE;
    });
  });
  auto got = reported.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(got.get() & G_IO_NVAL);
  on_loop([&] { g_source_unref(watch); });
}

TEST_F(LoopContextsTest, RemovedFromItsOwnDispatch) {
  GMainContext* other = nullptr;
  on_loop([&] { other = Loop::instance().add_context(); });
  std::atomic<int> runs{0};
  std::promise<void> first;
  GSource* s = attach_callback(g_timeout_source_new(5), other, [&, other] {
    if (++runs == 1) {
      Loop::instance().remove_context(other);
      first.set_value();
    }
    return G_SOURCE_CONTINUE;
  });
  ASSERT_EQ(first.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  // Still runs what others attach to the shared context.
  on_loop([] {});
  g_source_unref(s);
  g_main_context_unref(other);
}

// Added from another thread, with work attached before the loop has taken it over.
TEST(LoopContextsFromAnotherThread, AddedContextRunsWhatWasAttachedEarly) {
  GMainContext* context = Loop::instance().add_context();
  std::promise<bool> ran;
  GSource* s = attach_callback(g_idle_source_new(), context, [&] {
    ran.set_value(Loop::instance().in_loop());
    return G_SOURCE_REMOVE;
  });
  auto result = ran.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  Loop::instance().remove_context(context);
  on_loop([] {});
  g_source_unref(s);
  g_main_context_unref(context);
}
