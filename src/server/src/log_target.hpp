#pragma once
// The target the host's events are logged with.

#include "log/log.hpp"

namespace server::detail {

inline const platform::log::Target& server_log() {
  // Never destroyed: threads that outlive main (the stack's loop, a runtime nobody
  // tears down) may still log while the process exits.
  static const auto* target = new platform::log::Target{"quarvelin_server_lib::server"};
  return *target;
}

}  // namespace server::detail
