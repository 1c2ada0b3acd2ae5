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

// Domain prefixes that GLib's users asked for, with their targets, and the target of the
// rest; every target the rest ever had stays listed, as loop threads may still hold one.
struct Routes {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> prefixes;
  std::vector<const Target*> others{&lasting_target(std::string(kGlibTarget))};
  const Target* other = others.front();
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
  return r.other->name();
}

const Target& other_target() {
  auto& r = routes();
  std::lock_guard lock(r.mutex);
  return *r.other;
}

// The target names the domain already: "x::libnice" for "libnice", or the domain itself.
bool names_domain(std::string_view target, std::string_view domain) {
  if (target == domain) return true;
  return target.size() > domain.size() + 2 && target.ends_with(domain) &&
         target.substr(target.size() - domain.size() - 2, 2) == "::";
}

GLogWriterOutput write_fields(GLogLevelFlags flags, const GLogField* fields, gsize n_fields) {
  std::string_view domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = field(fields[i]);
    else if (key == "MESSAGE") message = field(fields[i]);
  }
  const std::string target = routed_target(domain);
  Level level = to_level(flags);
  if (!enabled(target, level)) return G_LOG_WRITER_HANDLED;
  if (domain.empty() || names_domain(target, domain)) {
    write(target, level, message);
  } else {
    write(target, level, std::string(domain) + ": " + std::string(message));
  }
  return G_LOG_WRITER_HANDLED;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) noexcept {
  // A record that could not be written is as good as handled: GLib's own writer would
  // put it on standard error.
  return guard(other_target(), "the GLib log writer", G_LOG_WRITER_HANDLED,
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

void route_other_glib_logs(std::string_view target) {
  const Target& made = lasting_target(std::string(target));
  auto& r = routes();
  std::lock_guard lock(r.mutex);
  r.others.push_back(&made);
  r.other = &made;
}

}  // namespace platform::log
