// The asset record: exact-path lookup, Brotli unpacking, script hashes; and version parsing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "shell/context.hpp"

namespace fixture {
QUARVELIN_SHELL_ASSET_TABLES(PAGES);
}  // namespace fixture

namespace {

using platform::shell::Assets;
using platform::shell::AssetTables;

Assets pages() {
  return Assets(AssetTables{fixture::PAGES_FILES, fixture::PAGES_GLOBAL_HASHES, fixture::PAGES_PAGE_HASHES});
}

std::vector<std::uint8_t> source(const std::string& name) {
  const char* root = std::getenv("QUARVELIN_ROOT");
  std::ifstream in(std::string(root ? root : ".") + "/platform/shell/tests/pages/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShellAssets, EachStoredPathGivesTheFileAsItWas) {
  const Assets assets = pages();
  for (const char* name : {"app-icon.svg", "main.js", "index.html"}) {
    auto got = assets.get(std::string("/") + name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, source(name)) << name;
  }
  // The script keeps its CR LF line ends.
  const auto script = *assets.get("/main.js");
  EXPECT_NE(std::string(script.begin(), script.end()).find("\r\n"), std::string::npos);
}

TEST(ShellAssets, OnlyTheExactPathIsFound) {
  const Assets assets = pages();
  for (const char* path : {"index.html", "/INDEX.HTML", "/", "", "/main.js/", "//main.js", "/main.js?x=1", "/main.j",
                           "/index.html#top", "/app-icon.SVG"}) {
    EXPECT_FALSE(assets.get(path)) << path;
  }
}

TEST(ShellAssets, EntriesKeepTheirOrder) {
  const Assets assets = pages();
  std::vector<std::string> paths;
  for (const auto& e : assets.entries()) paths.emplace_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/app-icon.svg", "/main.js", "/index.html"}));
}

TEST(ShellAssets, AStreamThatDoesNotDecodeIsNotFound) {
  const auto good = fixture::PAGES_FILES[1].stored;
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37};
  const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  std::vector<std::uint8_t> trailing(good.begin(), good.end());
  trailing.push_back(0x42);
  const platform::shell::AssetEntry entries[] = {
      {"/garbage", garbage}, {"/cut", cut}, {"/trailing", trailing}, {"/good", good}};
  const Assets assets(AssetTables{entries, {}, {}});
  EXPECT_FALSE(assets.get("/garbage"));
  EXPECT_FALSE(assets.get("/cut"));
  EXPECT_FALSE(assets.get("/trailing"));
  EXPECT_TRUE(assets.get("/good"));
}

TEST(ShellAssets, TheScriptHashIsTakenAfterCrLfBecomesLf) {
  // sha256 of "console.log(\"a\");\nconsole.log(\"b\");\n", the fixture script with LF ends.
  const auto hashes = pages().script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, platform::shell::ScriptHash::Kind::Script);
  EXPECT_EQ(hashes[0].text, "'sha256-NZTpFBzdFzuMzKjuI4DnLN3Y3QeHEBCn3zpBbDWnenQ='");
  EXPECT_EQ(hashes[0].text.size(), 53u);
}

TEST(ShellAssets, PerPageHashesFollowTheGlobalOnes) {
  const platform::shell::ScriptHash global[] = {{platform::shell::ScriptHash::Kind::Script, "'g'"}};
  const platform::shell::ScriptHash page[] = {{platform::shell::ScriptHash::Kind::Style, "'p'"}};
  const platform::shell::PageHashes per_page[] = {{"/a.html", page}};
  const Assets assets(AssetTables{{}, global, per_page});
  EXPECT_EQ(assets.script_hashes("/a.html").size(), 2u);
  EXPECT_EQ(assets.script_hashes("/a.html")[1].text, "'p'");
  EXPECT_EQ(assets.script_hashes("/A.html").size(), 1u);
}

TEST(ShellVersion, SemanticVersions) {
  const auto v = platform::shell::parse_semver("0.1.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 5u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
  const auto full = platform::shell::parse_semver("1.2.3-rc.1+build.7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre, "rc.1");
  EXPECT_EQ(full->build, "build.7");
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3.4", "1.2.x", "1.2.3-", "1.2.3-01", "a.b.c", "1..3"})
    EXPECT_FALSE(platform::shell::parse_semver(bad)) << bad;
}

}  // namespace
