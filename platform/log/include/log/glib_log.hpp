#pragma once
// GLib permits one log writer per process and aborts on a second. The WebRTC stack installs
// it when its loop starts; a program that brings other GLib users (a GUI toolkit) installs it
// earlier through this, giving their log domains a target of their own.

#include <span>
#include <string_view>

namespace platform::log {

// Where libnice's records go unless a route claims them; the rest of GLib's go to "rtc::glib".
// The stack's names: its log lines read the same whoever installed the writer.
inline constexpr std::string_view kLibniceTarget = "rtc::libnice";

// Installs the process's GLib log writer (once; later calls only add routes). Records of a
// log domain that begins with one of `domain_prefixes` go under `target`; the rest as before.
void route_glib_logs(std::span<const std::string_view> domain_prefixes = {}, std::string_view target = {});

}  // namespace platform::log
