#pragma once
// The stack's process-wide start, an explicit step of making an API object.

namespace platform::rtc::detail {

// Once per process, on the first API object: OpenSSL's global state kept until the
// process ends (a loop thread may still run DTLS while it exits), GLib's and libnice's
// log records through the logging facade under the stack's targets (libnice's verbosity
// raised only when the filter lets its debug records through), and the loop threads
// started. Later calls do nothing.
void start_stack();

}  // namespace platform::rtc::detail
