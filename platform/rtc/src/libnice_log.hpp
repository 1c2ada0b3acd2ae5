#pragma once
// GLib's and libnice's log records go through the project's logging facade, under the
// stack's own targets; nothing of theirs reaches standard error by itself.

namespace platform::rtc::detail {

// Installs the GLib log writer once; raises libnice's verbosity only when the filter
// lets libnice's debug records through.
void route_glib_logs();

}  // namespace platform::rtc::detail
