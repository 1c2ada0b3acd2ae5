// Any bytes as a .env file: the reader never crashes; keys are well-formed, values hold no
// NUL (a quoted "\n" may give a line break); a stop at a bad line keeps exactly what the lines before it give; the
// environment takes the first assignment of each key and never overrides the real one.
#include "dotenv/dotenv.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

bool valid_key(const std::string& key) {
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (key.empty() || !start(key[0])) return false;
  for (char c : key)
    if (!start(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::dotenv::parse(text);
  for (const auto& a : parsed.assignments) {
    if (!valid_key(a.key)) std::abort();
    if (a.value.find('\0') != std::string::npos) std::abort();
  }
  if (parsed.bad_line) {
    // The lines before the bad one, alone, parse whole and to the same assignments.
    std::string_view body = text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text;
    std::size_t at = 0;
    for (std::size_t line = 1; line < *parsed.bad_line; ++line) {
      const auto nl = body.find('\n', at);
      if (nl == std::string_view::npos) std::abort();
      at = nl + 1;
    }
    const auto before = platform::dotenv::parse(body.substr(0, at));
    if (before.bad_line || before.assignments.size() != parsed.assignments.size()) std::abort();
    for (std::size_t i = 0; i < before.assignments.size(); ++i)
      if (before.assignments[i].key != parsed.assignments[i].key ||
          before.assignments[i].value != parsed.assignments[i].value)
        std::abort();
  }

  // "REAL" is set in the real environment and never overridden; the first assignment wins.
  platform::dotenv::Environment env([](const std::string& key) -> std::optional<std::string> {
    if (key == "REAL") return std::string("real");
    return std::nullopt;
  });
  for (const auto& a : parsed.assignments) env.set_if_unset(a.key, a.value);
  if (env.get("REAL") != std::optional<std::string>("real")) std::abort();
  std::unordered_map<std::string, const std::string*> first;
  for (const auto& a : parsed.assignments) first.emplace(a.key, &a.value);
  for (const auto& [key, value] : first) {
    if (key != "REAL" && env.get(key) != std::optional<std::string>(*value)) std::abort();
  }
  return 0;
}
