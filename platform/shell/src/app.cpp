/*
 * Gathers an application's parts and routes page commands. Builder collects plugins, type-keyed
 * state, a setup hook, menu listeners and a dispatcher into Parts, and make_core moves them, with
 * the context and a new runtime, into a shared AppCore. App and Window are thin handles on that
 * core: reads go straight to it, while window requests and menu events are posted to the main
 * thread. route checks each call against the authority tables first. It then sends "plugin:"
 * commands to the built-in event or app plugin or a registered one, and other commands to the
 * dispatcher. The event plugin keeps the listener list under listeners_mutex, and emit delivers to
 * a snapshot of that list.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/config_dir.hpp"
#include "core.hpp"
#include "shell/authority.hpp"
#include "shell/decode.hpp"

namespace platform::shell {

// ---- Builder

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}

// The first value registered for a type wins. After manage<int>(1) and then manage<int>(2),
// state<int>() gives 1.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  for (const auto& [t, v] : parts_->states)
    if (t == type) return *this;
  parts_->states.emplace_back(type, std::move(value));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_menu_event(MenuListener listener) {
  parts_->menu_listeners.push_back(std::move(listener));
  return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  parts_->dispatcher = std::move(dispatcher);
  return *this;
}

// Leaves a fresh, empty Parts behind, so the builder stays usable after its parts are moved into a
// core.
std::unique_ptr<Builder::Parts> Builder::take_parts() {
  auto parts = std::move(parts_);
  parts_ = std::make_unique<Parts>();
  return parts;
}

// ---- App

void* App::find_state(std::type_index type) const {
  for (const auto& [t, v] : core_->parts->states)
    if (t == type) return v.get();
  return nullptr;
}

void App::missing_state(const char* type) {
  // The text comes from typeid name, whose form depends on the implementation. The flush comes
  // before abort so the message is not lost.
  std::fprintf(stderr, "state not managed for type %s\n", type);
  std::fflush(stderr);
  std::abort();
}

std::optional<Window> App::window(std::string_view label) const {
  // Only windows defined with create set are offered. Whether the host really has the window is
  // checked later, on the main thread.
  for (const auto& w : core_->context.config.windows)
    if (w.create && w.label == label) return Window(core_, std::string(label));
  return std::nullopt;
}

bool App::emit(std::string_view event, std::string_view json_payload) const noexcept {
  // A null window pointer means every window's listeners.
  return core_->emit(nullptr, event, json_payload);
}

bool App::emit_to(std::string_view window_label, std::string_view event, std::string_view json_payload) const noexcept {
  const std::string window(window_label);
  return core_->emit(&window, event, json_payload);
}

base::Result<std::filesystem::path> App::app_config_dir() const {
  return base::app_config_dir(core_->context.config.identifier);
}

platform::async::Runtime& App::runtime() const { return *core_->runtime; }
boost::asio::any_io_executor App::executor() const { return core_->runtime->executor(); }
const PackageInfo& App::package_info() const { return core_->context.package_info; }
const Config& App::config() const { return core_->context.config; }

void App::deliver_menu_event(MenuEvent event) const {
  // The posted task holds its own copy of the core, so it stays alive even if this App handle is
  // gone before the task runs.
  auto core = core_;
  core->post([core, event = std::move(event)] {
    const App app(core);
    for (const auto& listener : core->parts->menu_listeners) listener(app, event);
  });
}

void App::run_on_main(std::function<void()> work) const { core_->post(std::move(work)); }

void Window::show() const {
  auto core = core_;
  // When the window does not exist by the time the task runs, the request is dropped without
  // notice.
  core->post([core, label = label_] {
    if (core->host->has_window(label)) core->host->show(label);
  });
}

void Window::set_focus() const {
  auto core = core_;
  core->post([core, label = label_] {
    if (core->host->has_window(label)) core->host->focus(label);
  });
}

// ---- events

void AppCore::page_gone(const PageRef& page) {
  // Removes every listener registered by that exact page of that window.
  std::lock_guard lock(listeners_mutex);
  std::erase_if(listeners, [&](const Listener& l) { return l.page.window == page.window && l.page.page == page.page; });
}

bool AppCore::emit(const std::string* window, std::string_view event, std::string_view payload) {
  // The payload is checked before any listener is looked up. When there are no listeners, or
  // posting throws, the result is still true.
  if (!Json::accept(payload)) return false;
  std::vector<Listener> targets;
  {
    // Matches are copied under the lock, so host delivery later runs on the main thread without
    // holding it.
    std::lock_guard lock(listeners_mutex);
    for (const auto& l : listeners)
      if (l.event == event && (!window || l.page.window == *window)) targets.push_back(l);
  }
  if (targets.empty()) return true;
  try {
    post([this, self = shared_from_this(), targets = std::move(targets), event = std::string(event),
          payload = std::string(payload)] {
      for (const auto& l : targets) {
        {
          // Unlistened or its page gone meanwhile.
          std::lock_guard lock(listeners_mutex);
          // Re-checks by id, because the listener may have been removed between the snapshot and
          // this task.
          if (std::none_of(listeners.begin(), listeners.end(), [&](const Listener& x) { return x.id == l.id; }))
            continue;
        }
        host->deliver(l.page, l.handler, event, payload);
      }
    });
  } catch (...) {
    // Delivery failures are ignored.
  }
  return true;
}

namespace {

// Event names as pages may use them: letters, digits and - / : _.
bool valid_event_name(const std::string& name) {
  // ASCII only, so "a.b" and "é" are rejected; an empty name fails as well.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

template <class T>
bool take(const CommandCall& call, std::string_view key, T& out) {
  auto value = arg<T>(call, key);
  if (!value) {
    call.reject(std::move(value).error());
    return false;
  }
  out = std::move(value).value();
  return true;
}

bool event_name(const CommandCall& call, std::string& out) {
  if (!take(call, "event", out)) return false;
  if (!valid_event_name(out)) {
    call.reject("invalid args `event` for command `" + call.name() +
                "`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return false;
  }
  return true;
}

// The payload to pass on: absent or null gives null.
std::string payload_text(const CommandCall& call) {
  // Byte arguments, or arguments with no "payload" member, give "null". Otherwise the member is
  // re-serialised, so {"payload":{"x":1}} passes on {"x":1}.
  if (!call.has_bytes() && call.json().is_object()) {
    if (auto found = call.json().find("payload"); found != call.json().end()) return found->dump();
  }
  return "null";
}

bool event_plugin(const App& app, const PageRef& page, std::string_view command, CommandCall& call) {
  auto& core = *app.core();
  if (command == "listen") {
    std::string event;
    std::int64_t handler = 0;
    if (!event_name(call, event) || !take(call, "handler", handler)) return true;
    std::uint64_t id;
    {
      std::lock_guard lock(core.listeners_mutex);
      // Ids come from an ever-increasing counter, so a removed id is never handed out again.
      id = core.next_listener++;
      core.listeners.push_back({id, page, handler, event});
    }
    call.resolve(Json(id));
    return true;
  }
  if (command == "unlisten") {
    std::string event;
    std::uint64_t id = 0;
    if (!event_name(call, event) || !take(call, "eventId", id)) return true;
    {
      std::lock_guard lock(core.listeners_mutex);
      // Only a listener owned by the same page is removed. An unknown or foreign id still resolves
      // null, and the event name is validated but never matched.
      std::erase_if(core.listeners, [&](const Listener& l) {
        return l.id == id && l.page.window == page.window && l.page.page == page.page;
      });
    }
    call.resolve(Json());
    return true;
  }
  if (command == "emit") {
    std::string event;
    if (!event_name(call, event)) return true;
    app.emit(event, payload_text(call));
    call.resolve(Json());
    return true;
  }
  if (command == "emit_to") {
    std::string event;
    Json target;
    if (!event_name(call, event) || !take(call, "target", target)) return true;
    // A label, or {kind, label} as pages write targets.
    std::string label;
    // Accepts "main" or {"kind":…,"label":"main"}. Any other target, including an object without a
    // string label, is rejected.
    if (target.is_string()) label = target.get<std::string>();
    else if (target.is_object() && target.contains("label") && target["label"].is_string()) label = target["label"];
    else {
      call.reject("invalid args `target` for command `emit_to`: expected a window label");
      return true;
    }
    app.emit_to(label, event, payload_text(call));
    call.resolve(Json());
    return true;
  }
  return false;
}

bool app_plugin(const App& app, std::string_view command, CommandCall& call) {
  const auto& config = app.config();
  // Each answer is a config string as JSON. Any other command name returns false, which yields
  // "not found".
  if (command == "version") call.resolve(Json(config.version));
  else if (command == "name") call.resolve(Json(config.product_name));
  else if (command == "identifier") call.resolve(Json(config.identifier));
  else return false;
  return true;
}

}  // namespace

Plugin keep_screen_on_plugin() {
  return Plugin{"keep-screen-on", [](const App&, std::string_view command, CommandCall& call) {
                  if (command != "keep_screen_on") return false;
                  // Nothing to hold here: the desktop keeps its own screen policy.
                  call.resolve(Json());
                  return true;
                }};
}

void route(const App& app, const PageRef& page, CommandCall call) {
  auto& core = *app.core();
  const std::string& name = call.name();
  // The window label is used for both window and webview, and the url is left empty.
  const Caller caller{call.window(), call.window(), call.local(), {}};
  // Plugin commands are always checked against the tables; application commands only when gating
  // is on.
  if (is_plugin_command(name) || core.context.authority.application_commands_gated) {
    if (!admits(core.context.authority, name, caller)) {
      call.reject(not_allowed_text(name));
      return;
    }
  }
  if (is_plugin_command(name)) {
    // Skips the seven characters of "plugin:". For "plugin:event|listen", rest is "event|listen",
    // bar is 5, the plugin is "event" and the command is "listen". A name with no '|' ends as "not
    // found".
    const std::string_view rest = std::string_view(name).substr(7);
    const auto bar = rest.find('|');
    bool handled = false;
    if (bar != std::string_view::npos) {
      const std::string_view plugin = rest.substr(0, bar);
      const std::string_view command = rest.substr(bar + 1);
      // The built-in "event" and "app" take precedence over any registered plugin with the same
      // name.
      if (plugin == "event") handled = event_plugin(app, page, command, call);
      else if (plugin == "app") handled = app_plugin(app, command, call);
      else {
        // Only the first registered plugin with that name and a non-empty handle is asked. A false
        // from it is not passed on to later ones.
        for (auto& p : core.parts->plugins) {
          if (p.name == plugin && p.handle) {
            handled = p.handle(app, command, call);
            break;
          }
        }
      }
    }
    if (!handled) call.reject(not_found_text(name));
    return;
  }
  // With no dispatcher, every non-plugin command is rejected as not found.
  const bool taken = core.parts->dispatcher && core.parts->dispatcher(app, call);
  if (!taken) call.reject(not_found_text(name));
}

base::Result<void> run_setup(const App& app) {
  auto& hook = app.core()->parts->setup;
  // With no hook, setup succeeds.
  if (!hook) return {};
  return hook(app);
}

std::shared_ptr<AppCore> make_core(Builder builder, AppContext context, std::size_t runtime_threads) {
  // The builder arrives by value, so its parts are taken outright. The core starts with no
  // listeners, and its runtime gets runtime_threads.
  auto core = std::make_shared<AppCore>();
  core->parts = builder.take_parts();
  core->context = std::move(context);
  core->runtime = std::make_unique<platform::async::Runtime>(runtime_threads);
  return core;
}

}  // namespace platform::shell
