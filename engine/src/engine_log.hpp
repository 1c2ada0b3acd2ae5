#pragma once
// The target every event of the engine is logged with.

#include "log/log.hpp"

namespace engine::detail {

inline const platform::log::Target& engine_log() {
  static const auto& target = platform::log::lasting_target("webrtc_udp_test_server");
  return target;
}

}  // namespace engine::detail
