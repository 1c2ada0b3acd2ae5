#pragma once
// The running application as the server host sees it: something that carries window
// events to the application's pages. The desktop shell implements it; tests record.

#include <string>
#include <string_view>

namespace server {

// The one window event the host emits: a busy port while probing.
inline constexpr std::string_view SERVER_LOG_EVENT = "server-log";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with a JSON payload to every window and listener of the application.
  // False when it could not be delivered; callers that do not care ignore it.
  virtual bool emit(std::string_view event, std::string_view json_payload) noexcept = 0;
};

// Payload of "server-log".
struct ServerLogEvent {
  std::string message;
  std::string level;  // "warning" for every event the host emits
};

// {"message":...,"level":...}: compact, keys in that order.
std::string to_json(const ServerLogEvent& event);

}  // namespace server
