/*
 * Turns command arguments from JSON into typed C++ values and words failures the way the JSON
 * reader does. arg finds a key in the call's JSON object and hands the value to a Decoder
 * specialisation for the wanted type. A missing key gives an empty result for optional types and
 * an error otherwise; decode_value decodes a bare value the same way. Errors name what was found
 * through unexpected_text, which uses float_text for floats, and what was wanted through Expected.
 * The explicit instantiations at the end provide both functions for a fixed list of types and
 * their optionals.
 */
#include "shell/decode.hpp"

#include <charconv>
#include <limits>

#include "base/json_lex.hpp"
#include "shell/shell.hpp"

namespace platform::shell {
namespace {

using Reason = base::Result<Json, std::string>;

// The JSON reader's own wording, in one place: how it names what it found and what it wanted.
struct Wording {
  // Fragments of the two error shapes, joined as "invalid type: <found>, expected <wanted>", for
  // example "invalid type: null, expected u8".
  static constexpr const char* invalid_type = "invalid type: ";
  static constexpr const char* invalid_value = "invalid value: ";
  static constexpr const char* expected = ", expected ";
  static constexpr const char* null = "null";
  static constexpr const char* sequence = "sequence";
  static constexpr const char* map = "map";
  static constexpr const char* integer = "integer `";
  static constexpr const char* floating = "floating point `";
  static constexpr const char* boolean = "boolean `";
  static constexpr const char* string = "string ";
};

// Only the types specialised below have a text, so invalid_type and invalid_value compile only for
// them.
template <class T>
struct Expected;
template <>
struct Expected<std::string> {
  static constexpr const char* text = "a string";
};
template <>
struct Expected<bool> {
  static constexpr const char* text = "a boolean";
};
template <>
struct Expected<std::uint8_t> {
  static constexpr const char* text = "u8";
};
template <>
struct Expected<std::uint16_t> {
  static constexpr const char* text = "u16";
};
template <>
struct Expected<std::uint32_t> {
  static constexpr const char* text = "u32";
};
template <>
struct Expected<std::uint64_t> {
  static constexpr const char* text = "u64";
};
template <>
struct Expected<std::int32_t> {
  static constexpr const char* text = "i32";
};
template <>
struct Expected<std::int64_t> {
  static constexpr const char* text = "i64";
};
template <>
struct Expected<double> {
  static constexpr const char* text = "f64";
};

// Shortest round-trip digits laid out as the reader prints floats: "1.0", "0.001", "1e16",
// "1.5e-7".
std::string float_text(double v) {
  char buf[64];
  // Scientific form with no precision gives the shortest digits that round-trip: 1234.5 becomes
  // "1.2345e+03", which gives digits "12345", exponent 3 and kk 4.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(v);
  std::string s(buf, end);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const auto e = s.find('e');
  std::string digits = s.substr(0, e);
  // stoi accepts the leading '+' or '-' of the exponent.
  const int exp10 = std::stoi(s.substr(e + 1));
  if (const auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  std::string out;
  // Every digit falls before the point, so zeros pad it and ".0" follows: 100.0 is "1e+02", kk 3,
  // giving "100.0".
  if (length <= kk && kk <= 16) {
    out = digits + std::string(kk - length, '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out = digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (-5 < kk && kk <= 0) {
    out = "0." + std::string(-kk, '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(kk - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return sign + out;
}

template <class T>
base::Unexpected<std::string> invalid_type(const Json& value) {
  return base::unexpected(std::string(Wording::invalid_type) + unexpected_text(value) + Wording::expected +
                          Expected<T>::text);
}

template <class T>
base::Unexpected<std::string> invalid_value(const Json& value) {
  return base::unexpected(std::string(Wording::invalid_value) + unexpected_text(value) + Wording::expected +
                          Expected<T>::text);
}

template <class T>
base::Result<T, std::string> decode_integer(const Json& value) {
  // Values stored as unsigned only need checking against T's maximum: 300 for u8 gives "invalid
  // value: integer `300`, expected u8".
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value<T>(value);
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Negative numbers fail for unsigned T, and the maximum is compared as unsigned so that no
      // negative value wraps around.
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return invalid_value<T>(value);
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return invalid_value<T>(value);
    }
    return static_cast<T>(v);
  }
  // Floats fail as an invalid type even when whole, so 3.0 is refused for every integer type.
  return invalid_type<T>(value);
}

template <class T>
struct Decoder {
  // The primary template serves the integer types; the other types have specialisations below.
  static base::Result<T, std::string> run(const Json& value) { return decode_integer<T>(value); }
};
template <>
struct Decoder<std::string> {
  static base::Result<std::string, std::string> run(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return invalid_type<std::string>(value);
  }
};
template <>
struct Decoder<bool> {
  static base::Result<bool, std::string> run(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return invalid_type<bool>(value);
  }
};
template <>
struct Decoder<double> {
  static base::Result<double, std::string> run(const Json& value) {
    // Any number, integer or float, is accepted as a double.
    if (value.is_number()) return value.get<double>();
    return invalid_type<double>(value);
  }
};
template <>
struct Decoder<Json> {
  static base::Result<Json, std::string> run(const Json& value) { return value; }
};
template <class T>
struct Decoder<std::optional<T>> {
  static base::Result<std::optional<T>, std::string> run(const Json& value) {
    // Null gives an empty optional. Anything else must decode as T, and T's error is passed on
    // unchanged.
    if (value.is_null()) return std::optional<T>{};
    auto inner = Decoder<T>::run(value);
    if (!inner) return base::unexpected(std::move(inner).error());
    return std::optional<T>(std::move(inner).value());
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// For example "invalid args `path` for command `read`: invalid type: null, expected a string".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace

std::string unexpected_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return Wording::null;
    case Json::value_t::boolean: return std::string(Wording::boolean) + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return std::string(Wording::integer) + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return std::string(Wording::integer) + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return std::string(Wording::floating) + float_text(value.get<double>()) + "`";
    case Json::value_t::string: return std::string(Wording::string) + base::json::quoted(value.get<std::string>());
    case Json::value_t::array: return Wording::sequence;
    case Json::value_t::object: return Wording::map;
    // Any other kind, such as a binary value, is named as a byte array.
    default: return "byte array";
  }
}

template <class T>
base::Result<T, std::string> decode_value(const Json& value) {
  return Decoder<T>::run(value);
}

template <class T>
base::Result<T, std::string> arg(const CommandCall& call, std::string_view key) {
  const std::string& command = call.name();
  // A bytes payload has no keys, so every lookup on it fails, optional ones included.
  if (call.has_bytes()) {
    return base::unexpected(invalid_args(key, command,
                                         "command " + command + " expected a value for key " + std::string(key) +
                                             " but the IPC call used a bytes payload"));
  }
  const Json& args = call.json();
  const Json* value = nullptr;
  // Arguments that are not an object, such as an array or null, act as if the key were missing.
  if (args.is_object()) {
    if (auto found = args.find(key); found != args.end()) value = &*found;
  }
  if (!value) {
    // Only a missing key takes this path; an explicit null also gives an empty optional, through
    // Decoder of optional.
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else {
      return base::unexpected(
          invalid_args(key, command, "command " + command + " missing required key " + std::string(key)));
    }
  }
  auto decoded = Decoder<T>::run(*value);
  // Decoder errors are wrapped with the key and command name, so the page sees where the value was
  // wrong.
  if (!decoded) return base::unexpected(invalid_args(key, command, decoded.error()));
  return decoded;
}

// Each use instantiates four functions: decode_value and arg for T and for optional T.
#define QUARVELIN_SHELL_DECODE(T)                                                                   \
  template base::Result<T, std::string> decode_value<T>(const Json&);                               \
  template base::Result<std::optional<T>, std::string> decode_value<std::optional<T>>(const Json&); \
  template base::Result<T, std::string> arg<T>(const CommandCall&, std::string_view);               \
  template base::Result<std::optional<T>, std::string> arg<std::optional<T>>(const CommandCall&, std::string_view);

// These ten types, with their optionals, are the ones this file provides for arg and decode_value.
QUARVELIN_SHELL_DECODE(std::string)
QUARVELIN_SHELL_DECODE(bool)
QUARVELIN_SHELL_DECODE(std::uint8_t)
QUARVELIN_SHELL_DECODE(std::uint16_t)
QUARVELIN_SHELL_DECODE(std::uint32_t)
QUARVELIN_SHELL_DECODE(std::uint64_t)
QUARVELIN_SHELL_DECODE(std::int32_t)
QUARVELIN_SHELL_DECODE(std::int64_t)
QUARVELIN_SHELL_DECODE(double)
QUARVELIN_SHELL_DECODE(Json)

#undef QUARVELIN_SHELL_DECODE

}  // namespace platform::shell
