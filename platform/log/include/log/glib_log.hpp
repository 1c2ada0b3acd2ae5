#pragma once
// GLib permits one log writer per process and aborts on a second. The first of its users
// to start installs it through this; each names the log domains it owns and their target.

#include <span>
#include <string_view>

namespace platform::log {

// Where GLib's records go that no route claims, until route_other_glib_logs names a target.
inline constexpr std::string_view kGlibTarget = "glib";

// Installs the process's GLib log writer (once; later calls only add routes). Records of a
// log domain that begins with one of `domain_prefixes` go under `target`, the first route
// that claims them deciding. A record's text begins with its domain ("GLib-GIO: ...")
// unless the target already ends with it ("x::libnice" for domain "libnice").
void route_glib_logs(std::span<const std::string_view> domain_prefixes, std::string_view target);
// The target of the records no route claims, and of the writer's own failures.
void route_other_glib_logs(std::string_view target);

}  // namespace platform::log
