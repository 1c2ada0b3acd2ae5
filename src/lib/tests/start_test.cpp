// Start-up's failures end the process with status 101 and a report on standard error; the
// context is built on a thread with an 8 MiB stack and handed to the shell with the
// controller configured.

#include "desktop/start.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/console.hpp"
#include "desktop/process.hpp"
#include "log/log.hpp"
#include "shell/testing.hpp"

namespace {

using testing::ExitedWithCode;

desktop::RunHooks quiet_hooks() {
  desktop::RunHooks hooks;
  hooks.install_logging = []() -> base::Result<void, std::string> { return {}; };
  return hooks;
}

[[noreturn]] void second_subscriber() {
  (void)platform::log::install({});
  desktop::RunHooks hooks;
  desktop::run(std::move(hooks));
}

[[noreturn]] void failing_context() {
  auto hooks = quiet_hooks();
  hooks.build_context = [](app::ContextStart) { throw std::runtime_error("icon table corrupt"); };
  hooks.build_and_run = [](platform::shell::Builder, platform::shell::AppContext) -> base::Result<void, std::string> {
    desktop::print_out("the shell was built");
    std::_Exit(0);
  };
  desktop::run(std::move(hooks));
}

// The log writes to standard error here, where the death test looks; the context logs more
// lines than its thread writes in the moment before the process ends.
[[noreturn]] void failing_context_after_logging() {
  desktop::RunHooks hooks;
  hooks.install_logging = []() -> base::Result<void, std::string> {
    platform::log::Options options;
    options.writer = [](std::string_view line) { (void)!::write(2, line.data(), line.size()); };
    return platform::log::install(std::move(options));
  };
  hooks.build_context = [](app::ContextStart) {
    const platform::log::Target log{"context"};
    for (int i = 1; i <= 2000; ++i) log.info("building, step {}", i);
    throw std::runtime_error("icon table corrupt");
  };
  desktop::run(std::move(hooks));
}

[[noreturn]] void unbuildable_shell() {
  auto hooks = quiet_hooks();
  hooks.build_and_run = [](platform::shell::Builder, platform::shell::AppContext) -> base::Result<void, std::string> {
    return base::unexpected("cannot open the display");
  };
  desktop::run(std::move(hooks));
}

int real_stderr = -1;
int captured_stderr_read = -1;

[[noreturn]] void configured_shell() {
  auto hooks = quiet_hooks();
  hooks.host.run_server = [](auto, auto, auto, engine::PortSender,
                             engine::ShutdownReceiver) -> boost::asio::awaitable<base::Result<void, std::string>> {
    co_return base::unexpected(std::string("no host in this test"));
  };
  hooks.host.select_best_lan_ip = [] { return desktop::LanChoice(); };
  hooks.build_context = [](app::ContextStart start) {
    pthread_attr_t attr;
    std::size_t stack = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    if (stack < desktop::CONTEXT_THREAD_STACK) std::_Exit(3);
    app::context_thread_main(std::move(start));
  };
  hooks.build_and_run = [](platform::shell::Builder builder,
                           platform::shell::AppContext context) -> base::Result<void, std::string> {
    if (context.config.identifier != "com.quarvelin.server") std::_Exit(4);
    auto shell = platform::shell::testing::TestShell::start(std::move(builder), std::move(context));
    if (!shell) std::_Exit(5);
    auto buttons = (*shell)->invoke("get_button_config");
    auto status = (*shell)->invoke("get_server_status");
    auto awake = (*shell)->invoke("plugin:keep-screen-on|keep_screen_on", {{"enable", true}});
    if (!buttons || !buttons->resolved || !status || status->text != "false" || !awake || !awake->resolved) {
      std::_Exit(6);
    }
    // The status answer can come before the auto-start task has printed its failure: wait
    // for that line, then hand what was written to the real standard error.
    std::string written;
    char chunk[512];
    for (;;) {
      const ssize_t n = ::read(captured_stderr_read, chunk, sizeof chunk);
      if (n <= 0) std::_Exit(7);
      written.append(chunk, static_cast<std::size_t>(n));
      if (written.find("Auto-start server error: ") != std::string::npos && written.back() == '\n') break;
    }
    (void)!::write(real_stderr, written.data(), written.size());
    std::_Exit(0);
  };
  ::setenv("XDG_CONFIG_HOME", ::testing::TempDir().c_str(), 1);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::_Exit(8);
  real_stderr = ::dup(2);
  ::dup2(pipe_fds[1], 2);
  ::close(pipe_fds[1]);
  captured_stderr_read = pipe_fds[0];
  desktop::run(std::move(hooks));
}

// Standard input and output closed, as a launcher may leave them: afterwards a new socket
// never takes their numbers, and a write into a pipe nobody reads fails instead of killing.
[[noreturn]] void guarded_streams() {
  ::close(0);
  ::close(1);
  desktop::guard_standard_streams();
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket <= 2) std::_Exit(10 + socket);
  int pipe[2];
  if (::pipe(pipe) != 0) std::_Exit(20);
  ::close(pipe[0]);
  if (::write(pipe[1], "x", 1) != -1 || errno != EPIPE) std::_Exit(21);
  if (::write(1, "dropped\n", 8) != 8) std::_Exit(22);  // /dev/null takes it
  std::_Exit(0);
}

// The event loop's callbacks run inside GTK's C frames, through which no exception passes:
// one that escapes there reaches std::terminate, as it does out of this noexcept call.
void call_without_unwinding(const std::function<void()>& body) noexcept { body(); }

// The log's queued lines go out before the report; each way of ending in std::terminate.
[[noreturn]] void escaping(int kind) {
  desktop::RunHooks hooks;
  hooks.install_logging = []() -> base::Result<void, std::string> {
    platform::log::Options options;
    options.writer = [](std::string_view line) { (void)!::write(2, line.data(), line.size()); };
    return platform::log::install(std::move(options));
  };
  hooks.build_and_run = [kind](platform::shell::Builder,
                               platform::shell::AppContext) -> base::Result<void, std::string> {
    const platform::log::Target log{"loop"};
    for (int i = 1; i <= 2000; ++i) log.info("running, step {}", i);
    if (kind == 0) call_without_unwinding([] { throw std::runtime_error("the display went away"); });
    if (kind == 1) call_without_unwinding([] { throw 42; });
    if (kind == 2) std::thread([] { throw std::logic_error("on another thread"); }).join();
    std::terminate();
  };
  desktop::run(std::move(hooks));
}

class Start : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Start, StandardStreamsAreGuarded) { EXPECT_EXIT(guarded_streams(), ExitedWithCode(0), ""); }

TEST_F(Start, ASecondSubscriberIsFatal) {
  EXPECT_EXIT(second_subscriber(), ExitedWithCode(101), "^Unable to install global subscriber: .+\n$");
}

TEST_F(Start, AFailedContextThreadIsFatal) {
  EXPECT_EXIT(
      failing_context(), ExitedWithCode(101),
      "^thread 'app-context' failed: icon table corrupt\nThe generated application context failed while it was being "
      "created\n$");
}

TEST_F(Start, LogLinesQueuedBeforeAFatalFailureAreWrittenFirst) {
  EXPECT_EXIT(failing_context_after_logging(), ExitedWithCode(101),
              " INFO context: building, step 2000\n(.|\n)*The generated application context failed while it was "
              "being created\n$");
}

TEST_F(Start, AShellThatCannotBeBuiltIsFatal) {
  EXPECT_EXIT(unbuildable_shell(), ExitedWithCode(101),
              "^error while building the desktop application: cannot open the display\n$");
}

TEST_F(Start, AnExceptionThatEscapesEndsWithStatus101AfterTheLog) {
  const struct {
    int kind;
    const char* report;
  } cases[] = {
      {0, "Unhandled exception: the display went away"},
      {1, "Unhandled exception of unknown type"},
      {2, "Unhandled exception: on another thread"},
      {3, "Terminated without an exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EXIT(escaping(c.kind), ExitedWithCode(101),
                std::string(" INFO loop: running, step 2000\n(.|\n)*") + c.report + "\n$");
  }
}

// The shell receives the builder as start-up configured it and the context from the
// thread; on the display-free host the window's page can talk to the controller at once.
TEST_F(Start, TheContextThreadHasItsStackAndTheShellGetsTheController) {
  EXPECT_EXIT(configured_shell(), ExitedWithCode(0),
              "Auto-start server error: Failed to start server: Port detection timed out or failed");
}

}  // namespace
