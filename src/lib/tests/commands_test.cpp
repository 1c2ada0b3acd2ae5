// What the window receives: the web addresses the opener may get, and NetworkInfo's JSON.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/commands.hpp"
#include "desktop/network_info.hpp"

namespace {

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

TEST(NetworkInfoJson, CompactInOrderAndEscaped) {
  const std::string wifi = desktop::to_json(desktop::NetworkInfo{4001, "192.168.1.20", false});
  EXPECT_EQ(wifi, R"({"port":4001,"lan_ip":"192.168.1.20","is_mobile":false})");
  EXPECT_EQ(wifi.size(), 55u);
  EXPECT_EQ(desktop::to_json(desktop::NetworkInfo{0, "a\"\\\b\t\n\f\r\x01\x1f\u00e9", true}),
            "{\"port\":0,\"lan_ip\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\u00e9\",\"is_mobile\":true}");
}

}  // namespace
