/*
 * Serializes a server-log event to compact JSON, keeping key order and replacing invalid UTF-8.
 */
#include "server/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace server {

std::string to_json(const ServerLogEvent& event) {
  nlohmann::ordered_json j;
  j["message"] = event.message;
  j["level"] = event.level;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace server
