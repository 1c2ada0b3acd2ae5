// Writing a whole text to a descriptor: after a signal ends a write early, and the failures.
#include "base/write_all.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<int> signals_handled = 0;
void count_signal(int) { signals_handled.fetch_add(1); }

// Yields until `done` holds, for at most 5 s (a case that gives up is only weaker).
template <class Done>
void wait_for(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
}

// Whether a thread of this process sleeps in the kernel (here: blocked in its write).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');  // the state follows the name in parentheses
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST(WriteAll, GoesOnAfterASignalInterruptsOrCutsShortAWrite) {
  // Without SA_RESTART a signal ends a blocked write: with EINTR when it wrote nothing yet,
  // else with the count written so far.
  struct sigaction action {
  }, previous{};
  action.sa_handler = count_signal;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // A full pipe, so that the first write blocks before it writes anything.
  const std::string filler(static_cast<std::size_t>(capacity), '-');
  ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), capacity);
  std::string text;
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += std::to_string(i) + ',';
  std::atomic<pid_t> tid = 0;
  bool written = false;
  std::thread writer([&] {
    tid = ::gettid();
    written = base::write_all(fds[1], text);
  });
  wait_for([&] { return tid != 0 && sleeping(tid); });
  ::pthread_kill(writer.native_handle(), SIGUSR1);  // nothing written yet: EINTR
  // The handler runs once the write has returned.
  wait_for([] { return signals_handled == 1; });
  // Taking the filler out lets the writer fill the pipe with its text and block again
  // part way through: the signal now cuts that write short.
  std::string received(filler.size(), '\0');
  ASSERT_EQ(::read(fds[0], received.data(), received.size()), capacity);
  wait_for([&] {
    int queued = 0;
    return ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued == capacity && sleeping(tid);
  });
  ::pthread_kill(writer.native_handle(), SIGUSR1);
  wait_for([] { return signals_handled == 2; });
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  writer.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), filler.size() + text.size());
  EXPECT_TRUE(received == filler + text);
}

TEST(WriteAll, FailuresAnswerFalseWithTheirErrno) {
  EXPECT_TRUE(base::write_all(-1, ""));  // nothing to write: no write at all
  errno = 0;
  EXPECT_FALSE(base::write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);

  // A full non-blocking pipe takes part of the text, then refuses the rest.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string text(1024 * 1024, 'x');
  errno = 0;
  EXPECT_FALSE(base::write_all(fds[1], text));
  EXPECT_EQ(errno, EAGAIN);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
