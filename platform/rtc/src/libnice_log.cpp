#include "libnice_log.hpp"

#include "log/glib_log.hpp"
#include "log/log.hpp"

#include <glib.h>
#include <nice/debug.h>

#include <mutex>

namespace platform::rtc::detail {

using platform::log::Level;

void route_glib_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::log::route_glib_logs();
    // libnice's debug output is heavy (a line per STUN packet): only when asked for.
    if (platform::log::enabled(platform::log::kLibniceTarget, Level::Debug)) nice_debug_enable(TRUE);
    else nice_debug_disable(TRUE);
  });
}

}  // namespace platform::rtc::detail
