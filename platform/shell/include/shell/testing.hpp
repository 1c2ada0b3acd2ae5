#pragma once
// An application without a display, for tests of code built on the shell: a thread of its own
// stands in for the main thread, each window of the definition gets one local page, and the
// test invokes commands and listens for events as that page would. GTK-free, so such tests
// run under the sanitizers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace platform::shell::testing {

class TestShell {
 public:
  // The page's view of an answer: resolved with JSON text, or rejected with plain text.
  struct Answer {
    bool resolved = false;
    std::string text;
  };
  struct Event {
    std::string window;
    std::string event;
    std::string payload;  // JSON text
  };
  // What the application asked of its windows, in order: "show main", "focus main".
  using WindowRequests = std::vector<std::string>;

  // Builds the application from `builder` and `context`, creates the windows of the
  // definition and calls the setup hook on the stand-in main thread. An error when the
  // setup hook fails.
  static base::Result<std::unique_ptr<TestShell>> start(Builder builder, AppContext context);
  // Stops the runtime (pending tasks are dropped) and the stand-in main thread.
  ~TestShell();
  TestShell(const TestShell&) = delete;
  TestShell& operator=(const TestShell&) = delete;

  const App& app() const;

  // Invokes `name` from the page of `window` and waits for the answer; nothing when none came
  // within `timeout`.
  std::optional<Answer> invoke(std::string name, Json args = Json::object(), std::string window = "main",
                               bool local = true, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::optional<Answer> invoke_bytes(std::string name, std::vector<std::uint8_t> bytes, std::string window = "main",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts an invoke; `on_answer` runs on the answering thread.
  void invoke_async(std::string name, Json args, std::function<void(Answer)> on_answer, std::string window = "main",
                    bool local = true);

  // The page of `window` listens for `event` (through plugin:event|listen, as the bridge does);
  // what arrives is recorded. False when the shell refused the listen.
  bool listen(std::string event, std::string window = "main");
  std::vector<Event> events() const;
  // Waits until `done(events)` holds; false after `timeout`.
  bool wait_for_events(const std::function<bool(const std::vector<Event>&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  WindowRequests window_requests() const;

  struct Impl;

 private:
  explicit TestShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell::testing
