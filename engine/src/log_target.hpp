#pragma once
// The target every event of the engine's connection road is logged with.

#include "log/log.hpp"

namespace engine::detail {

inline const platform::log::Target& road_log() {
  // Never destroyed: threads that outlive main (the stack's loop, a runtime nobody
  // tears down) may still log while the process exits.
  static const auto* target = new platform::log::Target{"webrtc_udp_test_server"};
  return *target;
}

}  // namespace engine::detail
