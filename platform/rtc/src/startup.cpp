#include "startup.hpp"

#include "log/glib_log.hpp"
#include "log/log.hpp"
#include "loop.hpp"

#include <glib.h>
#include <nice/debug.h>
#include <openssl/crypto.h>

#include <mutex>
#include <string_view>

namespace platform::rtc::detail {

using platform::log::Level;

// GLib's records under the stack's name: libnice's, and those of every domain that no other
// GLib user in the process (a GUI toolkit) claims.
constexpr std::string_view kLibniceTarget = "rtc::libnice";
constexpr std::string_view kUnclaimedGlibTarget = "rtc::glib";

void start_stack() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No atexit handler may free OpenSSL's global state under a loop thread's DTLS.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    static constexpr std::string_view kLibniceDomains[] = {"libnice"};
    platform::log::route_glib_logs(kLibniceDomains, kLibniceTarget);
    platform::log::route_other_glib_logs(kUnclaimedGlibTarget);
    // libnice's debug output is heavy (a line per STUN packet): only when asked for.
    if (platform::log::enabled(kLibniceTarget, Level::Debug)) nice_debug_enable(TRUE);
    else nice_debug_disable(TRUE);
    Loop::all();
  });
}

}  // namespace platform::rtc::detail
