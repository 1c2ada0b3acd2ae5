#include "log/glib_log.hpp"

#include "log/guard.hpp"
#include "log/log.hpp"

#include <glib.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::log {
namespace {

constexpr const char* kGlibTarget = "rtc::glib";

// The writer's own failures are reported where the stack has always reported them.
const Target& writer_log() {
  static const auto& target = lasting_target("rtc");
  return target;
}

Level to_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

std::string_view field(const GLogField& f) {
  if (!f.value) return {};
  if (f.length < 0) return static_cast<const char*>(f.value);
  return {static_cast<const char*>(f.value), static_cast<std::size_t>(f.length)};
}

// Domain prefixes that other GLib users asked for, with their targets.
struct Routes {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> prefixes;
};

Routes& routes() {
  static auto* r = new Routes;  // never destroyed: loop threads may log during exit
  return *r;
}

std::string routed_target(std::string_view domain) {
  auto& r = routes();
  std::lock_guard lock(r.mutex);
  for (const auto& [prefix, target] : r.prefixes)
    if (domain.substr(0, prefix.size()) == prefix) return target;
  return {};
}

GLogWriterOutput write_fields(GLogLevelFlags flags, const GLogField* fields, gsize n_fields) {
  std::string_view domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = field(fields[i]);
    else if (key == "MESSAGE") message = field(fields[i]);
  }
  // libnice logs under "libnice" and "libnice-stun" (and a few more "libnice-..." domains).
  std::string target = domain.substr(0, 7) == "libnice" ? std::string(kLibniceTarget) : kGlibTarget;
  if (std::string routed = routed_target(domain); !routed.empty()) target = std::move(routed);
  Level level = to_level(flags);
  if (!enabled(target, level)) return G_LOG_WRITER_HANDLED;
  if (domain.empty() || domain == "libnice") {
    write(target, level, message);
  } else {
    write(target, level, std::string(domain) + ": " + std::string(message));
  }
  return G_LOG_WRITER_HANDLED;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) noexcept {
  // A record that could not be written is as good as handled: GLib's own writer would
  // put it on standard error.
  return guard(writer_log(), "the GLib log writer", G_LOG_WRITER_HANDLED,
               [&] { return write_fields(flags, fields, n_fields); });
}

}  // namespace

void route_glib_logs(std::span<const std::string_view> domain_prefixes, std::string_view target) {
  {
    auto& r = routes();
    std::lock_guard lock(r.mutex);
    for (auto prefix : domain_prefixes) r.prefixes.emplace_back(std::string(prefix), std::string(target));
  }
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace platform::log
