#pragma once
// The target the host's events are logged with.

#include "log/log.hpp"

namespace server::detail {

inline const platform::log::Target& server_log() {
  static const auto& target = platform::log::lasting_target("quarvelin_server_lib::server");
  return target;
}

}  // namespace server::detail
