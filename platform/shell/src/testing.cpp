#include "shell/testing.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core.hpp"

namespace platform::shell::testing {
namespace {

// The stand-in main thread: runs posted work in order.
class MainLoop {
 public:
  MainLoop() : thread_([this] { loop(); }) {}
  ~MainLoop() { stop(); }

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    queue_.push_back(std::move(work));
    wake_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

struct TestShell::Impl : Host {
  std::shared_ptr<AppCore> core;
  MainLoop main;
  std::optional<App> app;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Event> events;
  WindowRequests requests;
  std::map<std::int64_t, std::string> handlers;  // the page's handler numbers
  std::int64_t next_handler = 1;

  void post(std::function<void()> work) override { main.post(std::move(work)); }

  bool has_window(std::string_view label) override {
    for (const auto& w : core->context.config.windows)
      if (w.create && w.label == label) return true;
    return false;
  }
  void show(const std::string& label) override { request("show " + label); }
  void focus(const std::string& label) override { request("focus " + label); }
  void request(std::string what) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(what));
    changed.notify_all();
  }

  void deliver(const PageRef& page, std::int64_t handler, const std::string& event,
               const std::string& payload) override {
    std::lock_guard lock(mutex);
    if (!handlers.count(handler)) return;
    events.push_back({page.window, event, payload});
    changed.notify_all();
  }

  void invoke(CommandCall call) {
    const PageRef page{call.window(), 1};
    main.post([this, page, call = std::move(call)]() mutable { route(*app, page, std::move(call)); });
  }
};

base::Result<std::unique_ptr<TestShell>> TestShell::start(Builder builder, AppContext context) {
  auto impl = std::make_unique<Impl>();
  impl->core = make_core(std::move(builder), std::move(context));
  impl->core->host = impl.get();
  impl->app.emplace(impl->core);
  std::promise<base::Result<void>> setup;
  auto done = setup.get_future();
  impl->main.post([&] { setup.set_value(run_setup(*impl->app)); });
  auto result = done.get();
  if (!result) return base::unexpected(std::move(result).error());
  return std::unique_ptr<TestShell>(new TestShell(std::move(impl)));
}

TestShell::TestShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestShell::~TestShell() {
  impl_->main.stop();
  // No task runs once the runtime has stopped. What the builder held goes next, while the
  // io_context lives: a task may still wait on something it holds (a running server's
  // shutdown channel), and dropping that posts the waiter's completion to the runtime.
  // The pending tasks go with the runtime, which may refer back to the application.
  impl_->core->runtime->stop();
  impl_->core->parts.reset();
  impl_->core->runtime.reset();
  {
    std::lock_guard lock(impl_->core->listeners_mutex);
    impl_->core->listeners.clear();
  }
  impl_->app.reset();
}

const App& TestShell::app() const { return *impl_->app; }

void TestShell::invoke_async(std::string name, Json args, std::function<void(Answer)> on_answer, std::string window,
                             bool local) {
  impl_->invoke(CommandCall(std::move(name), std::move(args), std::move(window), local,
                            [on_answer = std::move(on_answer)](bool resolved, std::string text) {
                              on_answer(Answer{resolved, std::move(text)});
                            }));
}

namespace {

std::optional<TestShell::Answer> wait(std::future<TestShell::Answer>& answer, std::chrono::milliseconds timeout) {
  if (answer.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace

std::optional<TestShell::Answer> TestShell::invoke(std::string name, Json args, std::string window, bool local,
                                                   std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  invoke_async(
      std::move(name), std::move(args), [promise](Answer a) { promise->set_value(std::move(a)); }, std::move(window),
      local);
  return wait(answer, timeout);
}

std::optional<TestShell::Answer> TestShell::invoke_bytes(std::string name, std::vector<std::uint8_t> bytes,
                                                         std::string window, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  impl_->invoke(CommandCall(std::move(name), std::move(bytes), std::move(window), true,
                            [promise](bool resolved, std::string text) {
                              promise->set_value(Answer{resolved, std::move(text)});
                            }));
  return wait(answer, timeout);
}

bool TestShell::listen(std::string event, std::string window) {
  std::int64_t handler;
  {
    std::lock_guard lock(impl_->mutex);
    handler = impl_->next_handler++;
    impl_->handlers[handler] = event;
  }
  auto answer = invoke("plugin:event|listen", Json{{"event", event}, {"handler", handler}}, std::move(window));
  return answer && answer->resolved;
}

std::vector<TestShell::Event> TestShell::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

bool TestShell::wait_for_events(const std::function<bool(const std::vector<Event>&)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->events); });
}

TestShell::WindowRequests TestShell::window_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace platform::shell::testing
