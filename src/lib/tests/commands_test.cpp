// The commands answered at once, argument decoding, command names, and the JSON the
// window receives.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "desktop/commands.hpp"
#include "desktop/network_info.hpp"

namespace {

using nlohmann::json;
using desktop::Arguments;
using desktop::Bytes;

TEST(Arguments, Port) {
  const std::string prefix = "invalid args `port` for command `start_server`: ";
  struct Row {
    Arguments args;
    std::optional<std::uint16_t> port;  // when accepted
    std::string error;                  // when refused, after the prefix
  } rows[] = {
      {json::object(), std::nullopt, ""},
      {json{{"port", nullptr}}, std::nullopt, ""},
      {json(nullptr), std::nullopt, ""},
      {json::array({4001}), std::nullopt, ""},
      {json("port"), std::nullopt, ""},
      {json{{"other", 1}}, std::nullopt, ""},
      {json{{"port", 0}}, 0, ""},
      {json{{"port", 4001}, {"extra", "ignored"}}, 4001, ""},
      {json{{"port", 65535}}, 65535, ""},
      {json{{"port", 70000}}, std::nullopt, "invalid value: integer `70000`, expected u16"},
      {json{{"port", 65536}}, std::nullopt, "invalid value: integer `65536`, expected u16"},
      {json{{"port", -1}}, std::nullopt, "invalid value: integer `-1`, expected u16"},
      {json{{"port", 4000.5}}, std::nullopt, "invalid type: floating point `4000.5`, expected u16"},
      {json::parse(R"({"port":4e3})"), std::nullopt, "invalid type: floating point `4000.0`, expected u16"},
      {json{{"port", "4000"}}, std::nullopt, "invalid type: string \"4000\", expected u16"},
      {json{{"port", true}}, std::nullopt, "invalid type: boolean `true`, expected u16"},
      {json{{"port", json::array({4000})}}, std::nullopt, "invalid type: sequence, expected u16"},
      {json{{"port", json::object()}}, std::nullopt, "invalid type: map, expected u16"},
      {Bytes{'{', '}'}, std::nullopt,
       "command start_server expected a value for key port but the IPC call used a bytes payload"},
  };
  for (const auto& row : rows) {
    const std::string what = std::holds_alternative<json>(row.args) ? std::get<json>(row.args).dump() : "bytes";
    auto got = desktop::decode_port(row.args, "start_server", "port");
    if (row.error.empty()) {
      ASSERT_TRUE(got) << what << ": " << got.error();
      EXPECT_EQ(*got, row.port) << what;
    } else {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error(), prefix + row.error) << what;
    }
  }
}

TEST(Arguments, Url) {
  const std::string prefix = "invalid args `url` for command `open_url`: ";
  const std::string missing = "command open_url missing required key url";
  struct Row {
    Arguments args;
    std::string error;  // empty: accepted
  } rows[] = {
      {json{{"url", "http://a.example"}, {"extra", 1}}, ""},
      {json{{"url", ""}}, ""},
      {json{{"url", 5}}, "invalid type: integer `5`, expected a string"},
      {json{{"url", nullptr}}, "invalid type: null, expected a string"},
      {json{{"url", json::array()}}, "invalid type: sequence, expected a string"},
      {json::object(), missing},
      {json::array({"http://a.example"}), missing},
      {json("http://a.example"), missing},
      {Bytes{}, "command open_url expected a value for key url but the IPC call used a bytes payload"},
  };
  for (const auto& row : rows) {
    auto got = desktop::decode_text(row.args, "open_url", "url");
    if (row.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), prefix + row.error);
    }
  }
}

TEST(Urls, OnlyWebAddressesWithAHostAreLaunched) {
  const std::vector<std::string> launched = {
      "http://www.halvenrook.example",
      "https://donate.halvenrook.example/Donate",
      "HTTPS://Example.com/a?b=c#d",
      "http://user:pw@host:8080/",
      "http://[::1]:4000/",
      "http://10.201.0.1:4000",
  };
  const std::vector<std::string> refused = {
      "",
      "file:///etc/passwd",
      "javascript:x",
      "-h",
      "--help",
      "http://a b",
      "http://a\tb",
      "http://a\x01",
      "http://a\x7f",
      "http://a\n",
      "http://",
      "http:///path",
      "https://:443/",
      "http://user@/",
      "http://[]/",
      "http:example.com",
      "ftp://example.com",
      "mailto:a@example.com",
      " http://a.example",
  };
  for (const auto& url : launched) EXPECT_TRUE(desktop::is_launchable_url(url)) << url;
  for (const auto& url : refused) EXPECT_FALSE(desktop::is_launchable_url(url)) << url;
}

// The two commands answered on the calling thread, and names that are none of the six.
TEST(Dispatch, ImmediateCommandsAndUnknownNames) {
  boost::asio::io_context unused;  // nothing may be spawned for these
  desktop::App app;
  app.executor = unused.get_executor();
  desktop::ServerState state;
  std::vector<std::string> launched;
  auto launcher = [&](const std::string& url) {
    launched.push_back(url);
    return false;  // a launcher failure still answers null
  };
  struct Outcome {
    bool handled;
    std::optional<std::string> resolved, rejected;
  };
  auto call = [&](std::string_view name, Arguments args) {
    Outcome out{};
    out.handled = desktop::dispatch(app, state, name, std::move(args),
                                    {[&](std::string j) { out.resolved = std::move(j); },
                                     [&](std::string e) { out.rejected = std::move(e); }},
                                    launcher);
    return out;
  };

  const std::string buttons =
      R"({"donate_label":"Donate","donate_url":"https://donate.halvenrook.example/Donate",)"
      R"("updates_label":"Need Help?","updates_url":"http://www.halvenrook.example"})";
  for (Arguments args : {Arguments(json::object()), Arguments(json{{"x", 1}}), Arguments(json(nullptr)),
                         Arguments(json::array({1, 2})), Arguments(Bytes{0xff})}) {
    auto out = call("get_button_config", std::move(args));
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.resolved, buttons);
  }

  for (const std::string url : {"file:///etc/passwd", "javascript:x", "-h", "http://a b", "http://a\x1b", ""}) {
    auto out = call("open_url", json{{"url", url}});
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.resolved, "null") << url;
  }
  EXPECT_TRUE(launched.empty());
  auto opened = call("open_url", json{{"url", "https://donate.halvenrook.example/Donate"}, {"target", "_blank"}});
  EXPECT_EQ(opened.resolved, "null");
  EXPECT_EQ(launched, std::vector<std::string>{"https://donate.halvenrook.example/Donate"});
  auto refused = call("open_url", json{{"url", 5}});
  EXPECT_TRUE(refused.handled);
  EXPECT_EQ(refused.rejected, "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(launched.size(), 1u);

  for (std::string_view name : {"Start_Server", "start", "start_server ", "", "plugin:x|y",
                                "STOP_SERVER", "open_url2"}) {
    auto out = call(name, json::object());
    EXPECT_FALSE(out.handled) << name;
    EXPECT_FALSE(out.resolved || out.rejected) << name;
  }
  EXPECT_FALSE(call(std::string_view("open_url\0", 9), json{{"url", "http://a.example"}}).handled);
  EXPECT_EQ(unused.poll(), 0u);
}

TEST(NetworkInfoJson, CompactInOrderAndEscaped) {
  const std::string wifi = desktop::to_json(desktop::NetworkInfo{4001, "192.168.1.20", false});
  EXPECT_EQ(wifi, R"({"port":4001,"lan_ip":"192.168.1.20","is_mobile":false})");
  EXPECT_EQ(wifi.size(), 55u);
  EXPECT_EQ(desktop::to_json(desktop::NetworkInfo{0, "a\"\\\b\t\n\f\r\x01\x1f\u00e9", true}),
            "{\"port\":0,\"lan_ip\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\u00e9\",\"is_mobile\":true}");
}

}  // namespace
