// Any bytes as config.json: the reader never crashes; a port it finds is written back in
// the compact form, which reads again as the same port, and bytes it refuses stay refused
// with whitespace around them.
#include "desktop/app_config.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto config = desktop::parse_app_config(bytes);
  if (!config) {
    if (desktop::parse_app_config(" " + bytes + "\n")) std::abort();
    return 0;
  }
  const std::string written = desktop::app_config_json(*config);
  const auto again = desktop::parse_app_config(written);
  if (!again || again->last_port != config->last_port) std::abort();
  if (desktop::app_config_json(*again) != written) std::abort();
  return 0;
}
