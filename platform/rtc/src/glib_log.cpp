#include "glib_log.hpp"

#include <glib.h>
#include <nice/debug.h>

#include <mutex>
#include <string>

namespace platform::rtc::detail {
namespace {

using platform::log::Level;

Level to_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  Level level = to_level(flags);
  const auto& target = rtc_log();
  if (!target.enabled(level)) return G_LOG_WRITER_HANDLED;
  std::string domain, message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length < 0) {
      const char* value = static_cast<const char*>(fields[i].value);
      if (key == "GLIB_DOMAIN") domain = value;
      else if (key == "MESSAGE") message = value;
    } else if (key == "MESSAGE") {
      message.assign(static_cast<const char*>(fields[i].value), static_cast<std::size_t>(fields[i].length));
    }
  }
  target.write(level, domain.empty() ? message : domain + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

const platform::log::Target& rtc_log() {
  static const platform::log::Target target{"rtc"};
  return target;
}

void route_glib_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(write_record, nullptr, nullptr);
    if (rtc_log().enabled(Level::Debug)) nice_debug_enable(FALSE);
    else nice_debug_disable(TRUE);
  });
}

}  // namespace platform::rtc::detail
