// Any bytes as a command's JSON arguments: decoding never crashes; each argument either
// decodes or is refused with the text a page sees ("invalid args `key` for command `cmd`:
// ..."), an optional one is absent exactly when the key is missing or null, and a value
// decoded as Json is the argument itself.
#include "shell/decode.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace shell = platform::shell;

namespace {

template <class T>
void check(const shell::CommandCall& call, const std::string& key) {
  const std::string prefix = "invalid args `" + key + "` for command `cmd`: ";
  auto required = shell::arg<T>(call, key);
  if (!required && required.error().rfind(prefix, 0) != 0) std::abort();
  auto optional = shell::arg<std::optional<T>>(call, key);
  if (!optional && optional.error().rfind(prefix, 0) != 0) std::abort();
  const auto& args = call.json();
  const bool present = args.is_object() && args.contains(key) && !args.at(key).is_null();
  if (optional && optional->has_value() != present) std::abort();
  // A present value decodes the same either way.
  if (present && required.has_value() != optional.has_value()) std::abort();
  if (present && required && !(*required == **optional)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = shell::Json::parse(data, data + size, nullptr, false);
  if (args.is_discarded()) return 0;
  shell::CommandCall call("cmd", args, "main", true, [](bool, std::string) {});
  std::vector<std::string> keys = {"port", "url", "enable", "x"};
  if (args.is_object())
    for (const auto& [key, value] : args.items()) keys.push_back(key);
  for (const auto& key : keys) {
    check<std::string>(call, key);
    check<bool>(call, key);
    check<std::uint8_t>(call, key);
    check<std::uint16_t>(call, key);
    check<std::uint32_t>(call, key);
    check<std::uint64_t>(call, key);
    check<std::int32_t>(call, key);
    check<std::int64_t>(call, key);
    check<shell::Json>(call, key);
    auto as_json = shell::arg<shell::Json>(call, key);
    if (as_json && args.is_object() && args.contains(key) && *as_json != args.at(key)) std::abort();
  }
  if (args.is_object())
    for (const auto& [key, value] : args.items()) (void)shell::unexpected_text(value);
  if (!call.answered()) call.reject("done");
  return 0;
}
