#pragma once
// A CORS layer that allows any origin, any method and any request header, without
// credentials, exposed headers, maximum age or private-network access.

#include "http/message.hpp"

namespace platform::http {

// Answers every OPTIONS request itself (200, empty body, whatever the path) and adds
// access-control-allow-origin "*" and the vary header to every other answer of `inner`.
Handler allow_any_cors(Handler inner);

}  // namespace platform::http
