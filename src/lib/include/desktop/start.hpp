#pragma once
// The application's start: logging, the shell's builder with the controller's state, hooks
// and dispatcher, the context built on a thread of its own, then the shell's event loop.
// Every failure on the way reports on standard error and ends the process with status 101.

#include <cstddef>
#include <functional>
#include <string>

#include "app/app.hpp"
#include "base/result.hpp"
#include "desktop/commands.hpp"
#include "desktop/server_control.hpp"
#include "shell/shell.hpp"

namespace desktop {

inline constexpr int START_FAILURE_STATUS = 101;
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// The controller's view of the running application.
App controller_app(const platform::shell::App& app, Host host);

// Shows and focuses the window "main" for the menu id "show_main"; nothing else.
void handle_menu_event(const platform::shell::App& app, const platform::shell::MenuEvent& event);

// The builder's configuration in its order: the screen-awake plugin, an empty ServerState,
// the setup hook (reads config.json, starts the server in the background), the menu
// listener and the dispatcher.
void configure_builder(platform::shell::Builder& builder, Host host, UrlLauncher launch);

// What run uses, replaceable for tests of its failures.
struct RunHooks {
  // Installs the process's log subscriber and routes GLib's records to it.
  std::function<base::Result<void, std::string>()> install_logging;
  // The context thread's body (app::context_thread_main).
  std::function<void(app::ContextStart)> build_context;
  // Builds the shell application and runs its event loop, which never returns; the error
  // when building failed. The GTK backend is linked by the program alone.
  std::function<base::Result<void, std::string>(platform::shell::Builder, platform::shell::AppContext)> build_and_run;
  Host host = real_host();
  UrlLauncher launch = launch_with_xdg_open;
};

// The log subscriber from QUARVELIN_LOG and NO_COLOR, then GLib's writer.
base::Result<void, std::string> install_logging();

// From then on an exception that escapes (or any call of std::terminate) flushes the log,
// writes its text to standard error and ends the process with status 101. run calls it.
void install_terminate_handler();

[[noreturn]] void run(RunHooks hooks);
// guard_standard_streams, then run.
[[noreturn]] void process_entry(RunHooks hooks);

}  // namespace desktop
