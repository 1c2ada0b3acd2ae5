#pragma once
// JSON values that cross the bridge keep their members in the order they were written.

#include <nlohmann/json.hpp>

namespace platform::shell {

using Json = nlohmann::ordered_json;

}  // namespace platform::shell
