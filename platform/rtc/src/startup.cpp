#include "startup.hpp"

#include "log/glib_log.hpp"
#include "log/log.hpp"
#include "loop.hpp"

#include <glib.h>
#include <nice/debug.h>
#include <openssl/crypto.h>

#include <mutex>

namespace platform::rtc::detail {

using platform::log::Level;

void start_stack() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No atexit handler may free OpenSSL's global state under a loop thread's DTLS.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    platform::log::route_glib_logs();
    // libnice's debug output is heavy (a line per STUN packet): only when asked for.
    if (platform::log::enabled(platform::log::kLibniceTarget, Level::Debug)) nice_debug_enable(TRUE);
    else nice_debug_disable(TRUE);
    Loop::all();
  });
}

}  // namespace platform::rtc::detail
