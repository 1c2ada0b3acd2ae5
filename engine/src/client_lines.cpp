/*
 * Makes the ClientLineGroup that limits per-client lines, writing them to the engine's log with
 * CLIENT_LINE_LIMITS.
 */
#include "engine/client_lines.hpp"

#include "engine_log.hpp"

namespace engine {

std::shared_ptr<ClientLineGroup> make_client_line_group(ClientLineGroup::Now now) {
  return std::make_shared<ClientLineGroup>(detail::engine_log(), CLIENT_LINE_LIMITS, now);
}

}  // namespace engine
