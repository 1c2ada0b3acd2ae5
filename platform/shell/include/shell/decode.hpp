#pragma once
// Decoding a command's named arguments, with the rejection texts pages see:
//   "invalid args `url` for command `open_url`: command open_url missing required key url"
//   "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/json.hpp"

namespace platform::shell {

class CommandCall;

// How the JSON reader names a value it did not expect: "integer `5`", "floating point `1.5`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string unexpected_text(const Json& value);

// Decodes one JSON value as T; the error is the reader's reason ("invalid type: ..., expected
// ..." or "invalid value: ..., expected ..."). T is one of: std::string, bool, std::uint8_t,
// std::uint16_t, std::uint32_t, std::uint64_t, std::int32_t, std::int64_t, double, Json,
// or std::optional of one of them (null gives nothing).
template <class T>
base::Result<T, std::string> decode_value(const Json& value);

// Decodes argument `key` of `call` as T, or the whole rejection text. A std::optional T is an
// optional argument: absent, or arguments that are no object, give nothing. Keys the command
// does not know are ignored.
template <class T>
base::Result<T, std::string> arg(const CommandCall& call, std::string_view key);

}  // namespace platform::shell
