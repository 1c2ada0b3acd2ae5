#pragma once
// The desktop web-view shell: an application builder (plugins, managed state by type, setup
// hook, menu listeners, one command dispatcher), the application handle that every thread
// may use, and the command calls pages make through the bridge.
//
// Threads: the shell's event loop runs on the main thread; the setup hook, menu listeners,
// plugins and the dispatcher are called there. An App, a Window and a CommandCall may be used
// from any thread; what touches the window hops to the main thread.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "async/runtime.hpp"
#include "base/result.hpp"
#include "shell/context.hpp"
#include "shell/json.hpp"

namespace platform::shell {

class App;
// The application's shared core (src/core.hpp); hosts and the backend reach it.
struct AppCore;

// A command a page invoked: its name, its arguments (JSON, or raw bytes when the page passed
// an ArrayBuffer or typed array), the calling window and whether the page is one the shell
// serves itself. Copies share one answer: the first resolve or reject counts, later ones are
// ignored, from whatever thread. A call whose last copy goes unanswered is rejected with
// "Command {} gave no answer", so no page waits forever.
class CommandCall {
 public:
  // The answer as the host receives it: resolved with JSON text, or rejected with plain text
  // (the page gets it as a string). Called at most once, on the answering thread.
  using Responder = std::function<void(bool resolved, std::string text)>;

  CommandCall(std::string name, Json args, std::string window, bool local, Responder responder);
  CommandCall(std::string name, std::vector<std::uint8_t> bytes, std::string window, bool local, Responder responder);

  const std::string& name() const;
  bool has_bytes() const;
  const Json& json() const;  // null when the arguments are bytes
  const std::vector<std::uint8_t>& bytes() const;
  const std::string& window() const;
  bool local() const;

  void resolve(const Json& value) const;
  // Text already written as JSON (its key order kept); text that is no JSON rejects instead.
  void resolve_json(std::string json_text) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct MenuEvent {
  std::string id;
};

// A window by label. Requests are carried out on the main thread; their results are ignored.
class Window {
 public:
  const std::string& label() const { return label_; }
  void show() const;
  void set_focus() const;

 private:
  friend class App;
  Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

// The running application, for any thread. Copies refer to the same application.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The value managed for type T; the program stops when none was registered.
  template <class T>
  T& state() const {
    auto* found = try_state<T>();
    if (!found) missing_state(typeid(T).name());
    return *found;
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }

  std::optional<Window> window(std::string_view label) const;

  // Sends `event` with a JSON payload to every listener of our pages (emit_to: of one window's
  // pages). False only when the payload is no JSON; delivery failures are ignored.
  bool emit(std::string_view event, std::string_view json_payload) const noexcept;
  bool emit_to(std::string_view window_label, std::string_view event, std::string_view json_payload) const noexcept;

  // The per-user configuration directory (base::app_config_dir) for this application.
  base::Result<std::filesystem::path> app_config_dir() const;

  // The shell's multi-thread async runtime (one per application, never stopped).
  platform::async::Runtime& runtime() const;
  boost::asio::any_io_executor executor() const;

  const PackageInfo& package_info() const;
  const Config& config() const;

  // Hands a menu event to the menu listeners, on the main thread (as a menu would).
  void deliver_menu_event(MenuEvent event) const;
  // Runs `work` on the main thread.
  void run_on_main(std::function<void()> work) const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void* find_state(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type);
  std::shared_ptr<AppCore> core_;
};

// A plugin answers the commands "plugin:<name>|<command>" that pass admission. `handle`
// returns false when the plugin has no such command (the page gets "Command {} not found").
struct Plugin {
  std::string name;
  std::function<bool(const App& app, std::string_view command, CommandCall& call)> handle;
};

// The screen-awake plugin, "keep-screen-on": its command keep_screen_on {enable} answers null
// and changes nothing.
Plugin keep_screen_on_plugin();

using SetupHook = std::function<base::Result<void>(const App& app)>;
using MenuListener = std::function<void(const App& app, const MenuEvent& event)>;
// Returns true when it takes the call (and then answers it exactly once, now or later from
// any thread); false leaves it to the shell, which rejects it with "Command {} not found".
using Dispatcher = std::function<bool(const App& app, CommandCall& call)>;

enum class RunEvent { Ready, ExitRequested, Exit };
using RunEventCallback = std::function<void(const App& app, RunEvent event)>;

class Application;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  // One value per type; a second value of the same type is dropped.
  template <class T>
  Builder& manage(T value) {
    return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
  }
  Builder& setup(SetupHook hook);
  Builder& on_menu_event(MenuListener listener);
  Builder& invoke_handler(Dispatcher dispatcher);

  // Opens the display and makes the application from the context: the GTK backend
  // (library platform_shell_gtk). An error says why (no display, no window in the context).
  base::Result<Application> build(AppContext context);

  struct Parts;
  // The configured parts, for hosts (the GTK backend, shell/testing.hpp).
  std::unique_ptr<Parts> take_parts();

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::unique_ptr<Parts> parts_;
};

class Application {
 public:
  explicit Application(App app) : app_(std::move(app)) {}
  const App& handle() const { return app_; }
  // Creates the windows, calls the setup hook and runs the event loop. Closing the last
  // window flushes standard output and error and ends the process with status 0.
  [[noreturn]] void run(RunEventCallback callback = {});

 private:
  App app_;
};

// GLib allows one log writer per process, and the WebRTC stack installs it when its loop
// starts. Call this before anything else uses GLib or GTK: it installs that writer now and
// sends the Gtk, Gdk, GLib and WebKit domains to the target "shell".
void route_glib_logs();

}  // namespace platform::shell
