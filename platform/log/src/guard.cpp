#include "log/guard.hpp"

namespace platform::log {

void report_dropped(const Target& target, const char* where, const std::exception* exception) noexcept {
  try {
    target.error("{} threw an exception, dropped: {}", where, exception ? exception->what() : "not a std::exception");
  } catch (...) {
    // Out of memory for the line itself: nothing more can be said.
  }
}

}  // namespace platform::log
