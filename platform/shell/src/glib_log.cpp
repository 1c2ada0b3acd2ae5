#include "log/glib_log.hpp"
#include "shell/shell.hpp"

namespace platform::shell {

void route_glib_logs() {
  static constexpr std::string_view kDomains[] = {"Gtk", "Gdk", "GLib", "WebKit"};
  platform::log::route_glib_logs(kDomains, "shell");
}

}  // namespace platform::shell
