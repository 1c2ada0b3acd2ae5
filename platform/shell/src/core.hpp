#pragma once
// The application's shared core and the host beneath it (the GTK backend, or the test host).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace platform::shell {

struct Builder::Parts {
  std::vector<Plugin> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  SetupHook setup;
  std::vector<MenuListener> menu_listeners;
  Dispatcher dispatcher;
};

// One page shown in a window: a new one begins with every load, and what a page registered
// (listeners, pending answers) ends with it.
struct PageRef {
  std::string window;
  std::uint64_t page = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Runs `work` on the main thread.
  virtual void post(std::function<void()> work) = 0;
  // The rest is called on the main thread.
  virtual bool has_window(std::string_view label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  // Calls the page's handler `handler` with the event; dropped when that page has gone.
  virtual void deliver(const PageRef& page, std::int64_t handler, const std::string& event,
                       const std::string& payload) = 0;
};

struct Listener {
  std::uint64_t id;
  PageRef page;
  std::int64_t handler;  // the page's own number for its handler
  std::string event;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  std::unique_ptr<Builder::Parts> parts;
  AppContext context;
  std::unique_ptr<platform::async::Runtime> runtime;
  Host* host = nullptr;  // set before the first page loads; lives as long as the process

  std::mutex listeners_mutex;
  std::vector<Listener> listeners;
  std::uint64_t next_listener = 1;

  void post(std::function<void()> work) { host->post(std::move(work)); }
  // Forgets what `page` registered.
  void page_gone(const PageRef& page);
  // Queues delivery to every listener of `event` (of one window when `window` is given).
  bool emit(const std::string* window, std::string_view event, std::string_view payload);
};

std::shared_ptr<AppCore> make_core(Builder builder, AppContext context, std::size_t runtime_threads = 0);

// The shell's routing of one page command, on the main thread: plugin commands through
// admission to their plugin, the others to the dispatcher.
void route(const App& app, const PageRef& page, CommandCall call);

// Calls the setup hook; the error text when it failed.
base::Result<void> run_setup(const App& app);

}  // namespace platform::shell
