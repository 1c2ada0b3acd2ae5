// Argument decoding and the texts a page sees when it fails.
#include <gtest/gtest.h>

#include "shell/decode.hpp"
#include "shell/shell.hpp"

namespace {

using platform::shell::arg;
using platform::shell::CommandCall;
using platform::shell::Json;

CommandCall call(const char* name, Json args) { return CommandCall(name, std::move(args), "main", true, nullptr); }

TEST(ShellDecode, TheReaderNamesWhatItFound) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"1e21", "floating point `1e21`"},
      {"0.0001", "floating point `0.0001`"},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::shell::unexpected_text(Json::parse(c.json)), c.text) << c.json;
}

TEST(ShellDecode, RequiredText) {
  const struct {
    Json args;
    const char* expected;  // nullptr: decodes
  } cases[] = {
      {Json{{"url", "http://x"}}, nullptr},
      {Json{{"url", "http://x"}, {"extra", 1}}, nullptr},
      {Json{{"url", ""}}, nullptr},
      {Json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {Json::array({"http://x"}),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {Json("http://x"), "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {Json{{"URL", "http://x"}},
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {Json{{"url", 5}}, "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {Json{{"url", nullptr}}, "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      {Json{{"url", true}},
       "invalid args `url` for command `open_url`: invalid type: boolean `true`, expected a string"},
      {Json{{"url", Json::object()}},
       "invalid args `url` for command `open_url`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    const auto got = arg<std::string>(call("open_url", c.args), "url");
    if (c.expected) {
      ASSERT_FALSE(got) << c.args.dump();
      EXPECT_EQ(got.error(), c.expected) << c.args.dump();
    } else {
      ASSERT_TRUE(got) << c.args.dump() << ": " << got.error();
      EXPECT_EQ(*got, c.args["url"].get<std::string>());
    }
  }
}

TEST(ShellDecode, OptionalPort) {
  const struct {
    Json args;
    std::optional<std::uint16_t> port;
    const char* expected;  // nullptr: decodes to `port`
  } cases[] = {
      {Json{{"port", 4000}}, 4000, nullptr},
      {Json{{"port", 0}}, 0, nullptr},
      {Json{{"port", 65535}}, 65535, nullptr},
      {Json{{"port", nullptr}}, std::nullopt, nullptr},
      {Json::object(), std::nullopt, nullptr},
      {Json("x"), std::nullopt, nullptr},
      {Json{{"port", 65536}},
       {},
       "invalid args `port` for command `start_server`: invalid value: integer `65536`, expected u16"},
      {Json{{"port", -1}},
       {},
       "invalid args `port` for command `start_server`: invalid value: integer `-1`, expected u16"},
      {Json{{"port", 4000.5}},
       {},
       "invalid args `port` for command `start_server`: invalid type: floating point `4000.5`, expected u16"},
      {Json{{"port", "4000"}},
       {},
       "invalid args `port` for command `start_server`: invalid type: string \"4000\", expected u16"},
  };
  for (const auto& c : cases) {
    const auto got = arg<std::optional<std::uint16_t>>(call("start_server", c.args), "port");
    if (c.expected) {
      ASSERT_FALSE(got) << c.args.dump();
      EXPECT_EQ(got.error(), c.expected);
    } else {
      ASSERT_TRUE(got) << c.args.dump() << ": " << got.error();
      EXPECT_EQ(*got, c.port) << c.args.dump();
    }
  }
}

TEST(ShellDecode, ABytesPayloadHasNoKeys) {
  const CommandCall bytes("open_url", std::vector<std::uint8_t>{1, 2}, "main", true, nullptr);
  const auto url = arg<std::string>(bytes, "url");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(),
            "invalid args `url` for command `open_url`: command open_url expected a value for key url but the IPC "
            "call used a bytes payload");
  const CommandCall start("start_server", std::vector<std::uint8_t>{}, "main", true, nullptr);
  EXPECT_FALSE((arg<std::optional<std::uint16_t>>(start, "port")));
}

}  // namespace
