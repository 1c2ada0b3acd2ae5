// The shell over GTK3 and WebKitGTK: windows, the page scheme, the bridge and the event loop.
// Everything here runs on the main thread unless it says otherwise.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core.hpp"
#include "embed/embed.hpp"
#include "log/guard.hpp"
#include "log/log.hpp"

namespace platform::shell {
namespace {

constexpr const char* kHandlerName = "quarvelin";
// Test-only: a script file added to our pages, and console messages sent to standard output.
constexpr const char* kTestPageScript = "QUARVELIN_TEST_PAGE_SCRIPT";

const platform::log::Target& shell_log() {
  static const auto& target = platform::log::lasting_target("shell");
  return target;
}

[[noreturn]] void exit_now(int status) {
  // _exit skips the exit handler that writes the log's queued lines: they go out first.
  platform::log::flush(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

struct View {
  std::shared_ptr<AppCore> core;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  std::uint64_t page = 0;  // counts committed loads
};

// The page's address split the way the scheme handler and the checks need it.
struct PageAddress {
  std::string scheme, host, path;
};

std::optional<PageAddress> split_uri(std::string_view uri) {
  const auto colon = uri.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  PageAddress a;
  a.scheme = std::string(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 3);
  const auto slash = rest.find_first_of("/?#");
  a.host = std::string(rest.substr(0, slash));
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  a.path = rest.empty() ? "/" : std::string(rest);
  return a;
}

class GtkHost final : public Host {
 public:
  explicit GtkHost(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  void post(std::function<void()> work) override {
    // Queued even from the main thread, so a caller never re-enters itself.
    auto* heap = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) noexcept -> gboolean {
          platform::log::guard(shell_log(), "work posted to the main loop", *static_cast<std::function<void()>*>(data));
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  bool has_window(std::string_view label) override { return find(label) != nullptr; }

  void show(const std::string& label) override {
    if (auto* v = find(label)) {
      gtk_widget_show_all(v->window);
      gtk_window_deiconify(GTK_WINDOW(v->window));
    }
  }

  void focus(const std::string& label) override {
    if (auto* v = find(label)) gtk_window_present(GTK_WINDOW(v->window));
  }

  void deliver(const PageRef& page, std::int64_t handler, const std::string& event,
               const std::string& payload) override {
    View* v = find(page.window);
    if (!v || v->page != page.page) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "h", g_variant_new_int64(handler));
    g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(payload.c_str()));
    static constexpr const char* kBody =
        "const deliver = window.__QUARVELIN_SHELL_DELIVER__; if (deliver) deliver(h, e, h, p);";
    webkit_web_view_call_async_javascript_function(v->web, kBody, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

  View* find(std::string_view label) {
    for (auto& v : views_)
      if (v->config.label == label) return v.get();
    return nullptr;
  }

  std::vector<std::unique_ptr<View>>& views() { return views_; }
  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
  std::vector<std::unique_ptr<View>> views_;
};

GtkHost* g_host = nullptr;  // one application per process

bool is_our_page(const Config& config, const char* uri) {
  if (!uri) return false;
  const auto a = split_uri(uri);
  return a && a->scheme == config.scheme && a->host == "localhost";
}

// ---- the page scheme

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::vector<std::uint8_t> body,
            const char* type) {
  const gsize size = body.size();
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, type);
  // Also as a header, so that the page's fetch() sees it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_page_file_now(WebKitURISchemeRequest* request) {
  const auto& context = g_host->core()->context;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto address = uri ? split_uri(uri) : std::nullopt;
  std::optional<std::vector<std::uint8_t>> body;
  if (address && address->host == "localhost" && context.assets) body = context.assets->get(address->path);
  if (!body) {
    const std::string text = "Not found";
    finish(request, 404, "Not Found", std::vector<std::uint8_t>(text.begin(), text.end()), "text/plain");
    return;
  }
  std::string type = "application/octet-stream";
  const std::string& path = address->path;
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    if (auto mime = platform::embed::mime_type_for_extension(std::string_view(path).substr(dot + 1)))
      type = std::string(*mime);
  }
  finish(request, 200, "OK", std::move(*body), type.c_str());
}

// ---- the bridge

// The JSON text of {"ok":true,"value":...} or {"ok":false,"error":"..."}, as a string of the
// page's context: the bridge parses it, so objects keep their members' order.
void reply(WebKitScriptMessageReply* reply, JSCContext* context, bool resolved, const std::string& text) {
  std::string wrapped;
  if (resolved) {
    wrapped = "{\"ok\":true,\"value\":" + text + "}";
  } else {
    wrapped = Json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  JSCValue* value = jsc_value_new_string(context, wrapped.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean handle_message(View* view, JSCValue* message, WebKitScriptMessageReply* script_reply) {
  JSCContext* context = jsc_value_get_context(message);
  const Config& config = view->core->context.config;
  const bool local = is_our_page(config, webkit_web_view_get_uri(view->web));
  if (!local) {
    reply(script_reply, context, false, "This page may not use the shell");
    return TRUE;
  }
  // The bridge sends JSON text; anything else a page posts is taken as the value it is.
  char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
  Json parsed = text ? Json::parse(text, nullptr, false) : Json();
  g_free(text);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    reply(script_reply, context, false, "Malformed bridge message: it needs a command name");
    return TRUE;
  }
  std::string name = parsed["cmd"].get<std::string>();

  // The answer may come from any thread, and after the page has gone: it goes back through the
  // main loop and only to the page that asked.
  webkit_script_message_reply_ref(script_reply);
  g_object_ref(context);
  const PageRef page{view->config.label, view->page};
  auto core = view->core;
  auto responder = [core, view, page, script_reply, context](bool resolved, std::string answer) {
    core->post([view, page, script_reply, context, resolved, answer = std::move(answer)] {
      if (view->page == page.page) reply(script_reply, context, resolved, answer);
      webkit_script_message_reply_unref(script_reply);
      g_object_unref(context);
    });
  };

  std::optional<CommandCall> call;
  if (auto bytes = parsed.find("bytes"); bytes != parsed.end()) {
    std::vector<std::uint8_t> payload;
    bool ok = bytes->is_array();
    if (ok) {
      payload.reserve(bytes->size());
      for (const auto& b : *bytes) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
          ok = false;
          break;
        }
        payload.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
      }
    }
    if (!ok) {
      responder(false, "Malformed bridge message: bytes must be numbers from 0 to 255");
      return TRUE;
    }
    call.emplace(std::move(name), std::move(payload), view->config.label, true, std::move(responder));
  } else {
    Json args = parsed.contains("args") ? parsed["args"] : Json::object();
    call.emplace(std::move(name), std::move(args), view->config.label, true, std::move(responder));
  }
  route(App(view->core), page, std::move(*call));
  return TRUE;
}

// ---- navigation, windows, permissions

gboolean decide_policy(View* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!is_our_page(view->core->context.config, uri)) {
      shell_log().warn("Refused navigation to {}", uri ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The handlers GTK and WebKit call: nothing thrown may pass into them.

void serve_page_file(WebKitURISchemeRequest* request, gpointer) noexcept {
  platform::log::guard(shell_log(), "the page file handler", [&] { serve_page_file_now(request); });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* script_reply,
                    gpointer data) noexcept {
  return platform::log::guard(shell_log(), "the bridge's message handler", gboolean{FALSE},
                              [&] { return handle_message(static_cast<View*>(data), message, script_reply); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
  constexpr gboolean kThrew = 2;
  const gboolean handled = platform::log::guard(shell_log(), "the navigation policy", kThrew, [&] {
    return decide_policy(static_cast<View*>(data), decision, type);
  });
  if (handled != kThrew) return handled;
  // A navigation that could not be checked is refused.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept { return nullptr; }

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) noexcept {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  platform::log::guard(shell_log(), "the page load handler", [&] {
    auto* view = static_cast<View*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    view->core->page_gone({view->config.label, view->page});
    ++view->page;
  });
}

void on_destroy(GtkWidget*, gpointer) noexcept {
  // The last window closed ends the process; workers are not joined.
  exit_now(0);
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void add_script(WebKitUserContentManager* manager, const std::string& source, const char* const* allow,
                WebKitUserScriptInjectionTime when) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, allow,
                                                    nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void create_window(View& view) {
  const auto& context = view.core->context;
  const Config& config = context.config;
  const WindowConfig& w = view.config;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const std::string pattern = config.scheme + "://localhost/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  if (config.with_global_script_api) {
    for (const auto& script : context.global_scripts)
      add_script(manager, script, allow, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  }
  const char* test_script = std::getenv(kTestPageScript);
  if (test_script && *test_script)
    add_script(manager, read_file(test_script), allow, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), &view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);

  view.web = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view.web);
  webkit_settings_set_enable_javascript(settings, !w.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, w.devtools.value_or(false));
  if (test_script && *test_script) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view.web, "decide-policy", G_CALLBACK(on_decide_policy), &view);
  g_signal_connect(view.web, "create", G_CALLBACK(on_create), &view);
  g_signal_connect(view.web, "permission-request", G_CALLBACK(on_permission), &view);
  g_signal_connect(view.web, "load-changed", G_CALLBACK(on_load_changed), &view);

  view.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(view.window);
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(w.width), static_cast<int>(w.height));
  gtk_window_set_resizable(window, w.resizable);
  gtk_window_set_decorated(window, w.decorations);
  gtk_window_set_deletable(window, w.closable);
  gtk_window_set_accept_focus(window, w.focusable);
  gtk_window_set_focus_on_map(window, w.focus);
  gtk_window_set_keep_above(window, w.always_on_top);
  gtk_window_set_keep_below(window, w.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, w.skip_taskbar);
  if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const Icon& icon = context.default_window_icon;
  if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4 && icon.width > 0) {
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view.web));
  g_signal_connect(view.window, "destroy", G_CALLBACK(on_destroy), &view);
  if (w.maximized) gtk_window_maximize(window);
  if (w.fullscreen) gtk_window_fullscreen(window);

  std::string url = w.url;
  while (!url.empty() && url.front() == '/') url.erase(0, 1);
  webkit_web_view_load_uri(view.web, (config.scheme + "://localhost/" + url).c_str());
  if (w.visible) {
    gtk_widget_show_all(view.window);
    if (w.focus) gtk_widget_grab_focus(GTK_WIDGET(view.web));
  }
}

}  // namespace

base::Result<Application> Builder::build(AppContext context) {
  if (g_host) return base::unexpected("the application was already built");
  if (!context.assets) return base::unexpected("the application context holds no page assets");
  route_glib_logs();
  // The windows' X class (both halves of WM_CLASS) and Wayland app id are the identifier, which
  // also names the installed desktop entry: the desktop finds the entry's icon and name by it.
  // The program name must be set before GTK starts; the class after, as GTK 3.24's start-up
  // replaces it with the program name capitalised. Windows read both when they are created.
  const std::string& identifier = context.config.identifier;
  if (!identifier.empty()) g_set_prgname(identifier.c_str());
  // No command line is read.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return base::unexpected(std::string("cannot open the display") + (display ? std::string(" ") + display : ""));
  }
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
  auto core = make_core(std::move(*this), std::move(context));
  g_host = new GtkHost(core);  // lives as long as the process
  core->host = g_host;

  WebKitWebContext* web = webkit_web_context_get_default();
  const std::string& scheme = core->context.config.scheme;
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return Application(App(core));
}

void Application::run(RunEventCallback callback) {
  if (!g_host) {
    std::fprintf(stderr, "the application was not built\n");
    exit_now(101);
  }
  const auto& core = g_host->core();
  for (const auto& w : core->context.config.windows) {
    if (!w.create) continue;
    auto view = std::make_unique<View>();
    view->core = core;
    view->config = w;
    g_host->views().push_back(std::move(view));
  }
  for (auto& v : g_host->views()) create_window(*v);
  if (auto setup = run_setup(app_); !setup) {
    std::fprintf(stderr, "error while running the setup hook: %s\n", setup.error().c_str());
    exit_now(101);
  }
  if (callback) callback(app_, RunEvent::Ready);
  gtk_main();
  if (callback) callback(app_, RunEvent::Exit);
  exit_now(0);
}

}  // namespace platform::shell
