#pragma once
// For every function that C code calls (a library's callback, a GLib source, a signal
// handler): an exception must not unwind through C frames, which is undefined behaviour.
// Such a function is noexcept and runs its C++ work through guard(), which logs the
// exception's text on the caller's target and drops it.
//
//   gboolean on_tick(gpointer) noexcept {
//     return log::guard(rtc_log(), "the usrsctp timer", G_SOURCE_CONTINUE, [] { ... });
//   }

#include "log/log.hpp"

#include <exception>
#include <type_traits>
#include <utility>

namespace platform::log {

// Logs "<where> threw an exception, dropped: <text>" at ERROR; never throws itself.
void report_dropped(const Target& target, const char* where, const std::exception* exception) noexcept;

// Runs work; answers what it returned, or `fallback` when it threw.
template <class R, class Work>
R guard(const Target& target, const char* where, R fallback, Work&& work) noexcept {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    report_dropped(target, where, &e);
  } catch (...) {
    report_dropped(target, where, nullptr);
  }
  return fallback;
}

template <class Work>
void guard(const Target& target, const char* where, Work&& work) noexcept {
  static_assert(std::is_void_v<decltype(std::forward<Work>(work)())>, "give a fallback for a result");
  try {
    std::forward<Work>(work)();
  } catch (const std::exception& e) {
    report_dropped(target, where, &e);
  } catch (...) {
    report_dropped(target, where, nullptr);
  }
}

}  // namespace platform::log
