#include "desktop/start.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "desktop/console.hpp"
#include "desktop/process.hpp"
#include "engine/env_file.hpp"
#include "log/log.hpp"

namespace desktop {
namespace {

namespace shell = platform::shell;

constexpr const char* kShowMain = "show_main";
constexpr const char* kContextThreadName = "app-context";

// Window events for the host, over the shell's emit.
class ShellEvents final : public server::AppHandle {
 public:
  explicit ShellEvents(shell::App app) : app_(std::move(app)) {}
  bool emit(std::string_view event, std::string_view json_payload) noexcept override {
    return app_.emit(event, json_payload);
  }

 private:
  shell::App app_;
};

[[noreturn]] void fail(const std::string& report) {
  // _exit skips the exit handler that writes the log's queued lines: they go out first.
  platform::log::flush(std::chrono::seconds(2));
  print_err(report);
  ::_exit(START_FAILURE_STATUS);
}

// An exception that escapes anywhere, or any other call of std::terminate, ends the
// process as a failed start does rather than by abort().
[[noreturn]] void on_terminate() noexcept {
  std::string report = "Terminated without an exception";
  if (auto escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      report = fmt::format("Unhandled exception: {}", e.what());
    } catch (...) {
      report = "Unhandled exception of unknown type";
    }
  }
  fail(report);
}

struct ContextThread {
  app::ContextStart start;
  std::function<void(app::ContextStart)> body;
  std::optional<std::string> failure;
};

void* context_thread(void* arg) {
  auto* thread = static_cast<ContextThread*>(arg);
  try {
    thread->body(std::move(thread->start));
  } catch (const std::exception& e) {
    thread->failure = e.what();
  } catch (...) {
    thread->failure = "unknown exception";
  }
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack (std::thread cannot set
// one) and waits for it.
shell::AppContext build_context_on_thread(const std::function<void(app::ContextStart)>& body) {
  auto slot = std::make_shared<std::optional<shell::AppContext>>();
  ContextThread thread{app::ContextStart{kContextThreadName, slot, app::controller_assets()}, body, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t id{};
  if (rc == 0) rc = pthread_create(&id, &attr, context_thread, &thread);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(fmt::format("unable to create thread with 8MiB stack: {}", base::os_error_text(rc)));
  pthread_join(id, nullptr);
  if (thread.failure || !*slot) {
    print_err(fmt::format("thread '{}' failed: {}", kContextThreadName, thread.failure.value_or("no context")));
    fail("The generated application context failed while it was being created");
  }
  return std::move(**slot);
}

}  // namespace

App controller_app(const shell::App& app, Host host) {
  App controller;
  controller.executor = app.executor();
  controller.events = std::make_shared<ShellEvents>(app);
  controller.config_dir = [app]() -> base::Result<std::filesystem::path, std::string> { return app.app_config_dir(); };
  controller.host = std::move(host);
  return controller;
}

void handle_menu_event(const shell::App& app, const shell::MenuEvent& event) {
  if (event.id != kShowMain) return;
  if (auto window = app.window(app::MAIN_WINDOW)) {
    window->show();
    window->set_focus();
  }
}

void configure_builder(shell::Builder& builder, Host host, UrlLauncher launch) {
  builder.plugin(shell::keep_screen_on_plugin())
      .manage(ServerState{})
      .setup([host](const shell::App& app) -> base::Result<void> {
        setup_app(controller_app(app, host), app.state<ServerState>());
        return {};
      })
      .on_menu_event(handle_menu_event)
      .invoke_handler([host, launch](const shell::App& app, shell::CommandCall& call) {
        // Cheap: the controller is a handful of shared references.
        return dispatch_command(controller_app(app, host), app, call, launch);
      });
}

base::Result<void, std::string> install_logging() {
  auto installed = platform::log::install(platform::log::options_from_env(engine::LOG_FILTER_VARIABLE));
  if (!installed) return installed;
  // GLib takes one writer per process: ours, before GTK or the WebRTC stack logs anything.
  shell::route_glib_logs();
  return {};
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

void run(RunHooks hooks) {
  install_terminate_handler();
  if (!hooks.install_logging) hooks.install_logging = install_logging;
  if (!hooks.build_context) hooks.build_context = app::context_thread_main;
  if (auto installed = hooks.install_logging(); !installed) {
    fail(fmt::format("Unable to install global subscriber: {}", installed.error()));
  }

  shell::Builder builder;
  configure_builder(builder, std::move(hooks.host), std::move(hooks.launch));
  auto context = build_context_on_thread(hooks.build_context);
  if (!hooks.build_and_run) fail("error while building the desktop application: no shell backend");
  auto ended = hooks.build_and_run(std::move(builder), std::move(context));
  fail(fmt::format("error while building the desktop application: {}",
                   ended ? std::string("its event loop returned") : ended.error()));
}

void process_entry(RunHooks hooks) {
  guard_standard_streams();
  run(std::move(hooks));
}

}  // namespace desktop
