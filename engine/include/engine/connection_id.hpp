#pragma once
// Connection ids: random version-4 UUIDs in lower-case hyphenated form (36 characters).

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace engine {

// Fills the bytes with random data; false when the source fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// 16 bytes from the system random source (OpenSSL's). An error text when the source fails.
base::Result<std::string, std::string> new_connection_id();
base::Result<std::string, std::string> new_connection_id(const RandomSource& random);

// Sets the version (4) and variant (10) bits and writes the 8-4-4-4-12 form.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

}  // namespace engine
