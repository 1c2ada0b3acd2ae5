#include "desktop/network_info.hpp"

#include <nlohmann/json.hpp>

namespace desktop {

std::string to_json(const NetworkInfo& info) {
  // Escaped as the host's window events are: quote, backslash and control characters,
  // everything else copied as it is.
  nlohmann::ordered_json j;
  j["port"] = info.port;
  j["lan_ip"] = info.lan_ip;
  j["is_mobile"] = info.is_mobile;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace desktop
