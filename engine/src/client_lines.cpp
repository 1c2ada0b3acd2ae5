#include "engine/client_lines.hpp"

#include "engine_log.hpp"

namespace engine {

std::shared_ptr<ClientLineGroup> make_client_line_group() {
  return std::make_shared<ClientLineGroup>(detail::engine_log());
}

}  // namespace engine
