#include "engine/env_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dotenv/dotenv.hpp"
#include "engine/config.hpp"
#include "log/log.hpp"

namespace fs = std::filesystem;
using platform::dotenv::Environment;
using platform::log::Level;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "env-file-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A stand-in for the variables set before the application started.
Environment environment(std::map<std::string, std::string> before = {}) {
  return Environment([before = std::move(before)](const std::string& key) -> std::optional<std::string> {
    auto it = before.find(key);
    if (it == before.end()) return std::nullopt;
    return it->second;
  });
}

struct Run {
  std::vector<platform::log::Record> records;
};

Run ensure(const fs::path& dir, Environment& env) {
  platform::log::Capture capture;
  engine::ensure_env_file(dir, env);
  Run run;
  for (auto& r : capture.records()) {
    EXPECT_EQ(r.target, "webrtc_udp_test_server");
    run.records.push_back(r);
  }
  return run;
}

engine::ServerConfig config_from(Environment& env) {
  platform::log::Capture quiet;
  auto c = engine::ServerConfig::from_lookup([&env](const std::string& key) { return env.get(key); });
  EXPECT_TRUE(c.has_value());
  return c.has_value() ? *c : engine::ServerConfig{};
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

}  // namespace

TEST(DefaultEnvText, ByteForByte) {
  const char* root = std::getenv("QUARVELIN_ROOT");
  ASSERT_NE(root, nullptr) << "run through ctest";
  EXPECT_EQ(engine::DEFAULT_ENV_TEXT, slurp(fs::path(root) / "engine/tests/data/default.env"));
}

TEST(DefaultEnvText, Shape) {
  std::string_view text = engine::DEFAULT_ENV_TEXT;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 128u);
  const std::string banner = "# " + std::string(77, '=');
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    for (unsigned char c : l) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "line " << i + 1;
    EXPECT_TRUE(l.empty() || l.back() != ' ') << "trailing space in line " << i + 1;
    if (l.rfind("# ===", 0) == 0) {
      EXPECT_EQ(l, banner) << "line " << i + 1;
    }
  }
  EXPECT_EQ(lines[0], "# WebRTC UDP Test Server Configuration");
  EXPECT_EQ(lines[3], banner);
  EXPECT_EQ(lines[30], "#           Example result: stun:192.168.10.24:3478");
  EXPECT_EQ(lines[36], "#   STUN_URL=auto" + std::string(26, ' ') + "# Auto-detect local IP (works offline!)");
  EXPECT_EQ(lines[37], "#   STUN_URL=stun:192.168.1.100:3478" + std::string(6, ' ') + "# Explicit LAN IP");
  EXPECT_EQ(lines[38], "#   STUN_URL=stun:stun.example.com:3478 # Domain name");
  EXPECT_EQ(lines[39], "#   STUN_URL=none" + std::string(26, ' ') + "# Disable (LAN-only, direct connections)");
  EXPECT_EQ(lines[98], "# Default: 5");
  EXPECT_EQ(lines[127], std::string(engine::LOG_FILTER_VARIABLE) + "=info");

  auto parsed = platform::dotenv::parse(text);
  EXPECT_FALSE(parsed.bad_line);
  std::map<std::string, std::string> keys;
  for (auto& a : parsed.assignments) EXPECT_TRUE(keys.emplace(a.key, a.value).second) << a.key;
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"PLATFORM_MODE", "self"},
                                                      {"PORT", "8080"},
                                                      {"STUN_PORT", "3478"},
                                                      {"STUN_URL", "auto"},
                                                      {"MAX_CONNECTIONS", "500"},
                                                      {"MAX_CONNECTIONS_PER_IP", "10"},
                                                      {"ICE_GATHERING_TIMEOUT_SECS", "5"},
                                                      {"OVERALL_REQUEST_TIMEOUT_SECS", "30"},
                                                      {"STALE_CONNECTION_AGE_SECS", "120"},
                                                      {"PERIODIC_CLEANUP_INTERVAL_SECS", "5"},
                                                      {"QUARVELIN_LOG", "info"}}));
}

TEST(EnsureEnvFile, FirstStartWritesTheDefaultsAndLoadsThem) {
  TempDir dir;
  Environment env = environment();
  auto run = ensure(dir.path, env);
  const std::string path = (dir.path / ".env").string();
  ASSERT_EQ(run.records.size(), 3u);
  EXPECT_EQ(run.records[0].message, "Config file '" + path + "' not found, creating with default settings...");
  EXPECT_EQ(run.records[1].message, "Created default config file: " + path);
  EXPECT_EQ(run.records[2].message, "Please review and adjust settings for your environment.");
  for (auto& r : run.records) EXPECT_EQ(r.level, Level::Info);
  EXPECT_EQ(slurp(path), engine::DEFAULT_ENV_TEXT);

  for (const char* key : {"NAT_1TO1_IP", "ICE_PORT_MIN", "ICE_PORT_MAX"}) EXPECT_EQ(env.get(key), std::nullopt) << key;
  EXPECT_EQ(env.get("ICE_GATHERING_TIMEOUT_SECS"), "5");
  auto c = config_from(env);
  EXPECT_EQ(c.ice_gathering_timeout.as_secs(), 5u) << "the file's 5, not the code default of 2";
  EXPECT_EQ(c.port, "8080");
  EXPECT_EQ(c.stun_url, "stun:127.0.0.1:3478");
}

TEST(EnsureEnvFile, LaterStartsNeitherLogNorWrite) {
  TempDir dir;
  Environment env = environment();
  ensure(dir.path, env);
  const fs::path path = dir.path / ".env";
  spit(path, "PORT=9001\n");  // the user's own file is not compared with the defaults
  auto run = ensure(dir.path, env);
  EXPECT_TRUE(run.records.empty());
  EXPECT_EQ(slurp(path), "PORT=9001\n");
}

TEST(EnsureEnvFile, ExistingEmptyFileLeavesTheCodeDefaults) {
  TempDir dir;
  spit(dir.path / ".env", "");
  Environment env = environment();
  EXPECT_TRUE(ensure(dir.path, env).records.empty());
  EXPECT_EQ(slurp(dir.path / ".env"), "");
  EXPECT_EQ(config_from(env).ice_gathering_timeout.as_secs(), 2u);
}

TEST(EnsureEnvFile, VariableSetBeforeTheStartWins) {
  TempDir dir;
  spit(dir.path / ".env", "PORT=8080\n");
  Environment env = environment({{"PORT", "9000"}});
  ensure(dir.path, env);
  EXPECT_EQ(config_from(env).port, "9000");
}

TEST(EnsureEnvFile, ValuesStayForTheLifeOfTheProcess) {
  TempDir dir;
  Environment env = environment();
  spit(dir.path / ".env", "MAX_CONNECTIONS=50\nSTALE_CONNECTION_AGE_SECS=60\n");
  ensure(dir.path, env);
  // Stop, edit, start again in the same process: the edit and the removal do not count,
  // the added key does.
  spit(dir.path / ".env", "MAX_CONNECTIONS=70\nPERIODIC_CLEANUP_INTERVAL_SECS=9\n");
  ensure(dir.path, env);
  auto c = config_from(env);
  EXPECT_EQ(c.max_connections, 50u);
  EXPECT_EQ(c.stale_connection_age.as_secs(), 60u);
  EXPECT_EQ(c.periodic_cleanup_interval.as_secs(), 9u);
}

TEST(EnsureEnvFile, WhatIsNoRegularFileOf64KiBAtMostCountsAsPresentAndIsNotRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      // Nobody ever writes to it: the start must not wait for a writer.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      // Far less than a mebibyte, but the settings never need more than a few kilobytes.
      {"a 100 KiB file", [](const fs::path& p) { spit(p, "MAX_CONNECTIONS=50\n" + std::string(100 << 10, '#')); },
       "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path / ".env";
    c.make(path);
    const auto type = fs::symlink_status(path).type();
    Environment env = environment();
    auto run = ensure(dir.path, env);
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0].level, Level::Warn);
    EXPECT_EQ(run.records[0].message,
              "Config file '" + path.string() + "' ignored: " + c.reason + ". Using hardcoded defaults.");
    EXPECT_EQ(fs::symlink_status(path).type(), type);  // nothing written over it
    EXPECT_EQ(config_from(env).max_connections, 500u);
  }
}

TEST(EnsureEnvFile, UnwritableDirectoryWarnsAndTheStartGoesOn) {
  TempDir dir;
  spit(dir.path / "file", "");
  const fs::path config_dir = dir.path / "file";  // a directory path under a regular file
  Environment env = environment();
  auto run = ensure(config_dir, env);
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0].level, Level::Info);
  EXPECT_EQ(run.records[0].message,
            "Config file '" + (config_dir / ".env").string() + "' not found, creating with default settings...");
  EXPECT_EQ(run.records[1].level, Level::Warn);
  EXPECT_EQ(run.records[1].message,
            "Failed to create default config file: Not a directory (os error 20). Using hardcoded defaults.");
  EXPECT_EQ(config_from(env).ice_gathering_timeout.as_secs(), 2u);
}

TEST(EnsureEnvFile, BadLineStopsTheLoadAndFirstAssignmentWins) {
  TempDir dir;
  spit(dir.path / ".env",
       "PORT=1001\nMAX_CONNECTIONS=40\nMAX_CONNECTIONS=41\n# fine\nthis is not an assignment\nSTUN_PORT=5000\n");
  Environment env = environment();
  ensure(dir.path, env);
  EXPECT_EQ(env.get("PORT"), "1001");
  EXPECT_EQ(env.get("MAX_CONNECTIONS"), "40");
  EXPECT_EQ(env.get("STUN_PORT"), std::nullopt);
}

TEST(EnsureEnvFile, ValueNoEnvironmentCouldHoldStopsTheLoadQuietly) {
  TempDir dir;
  spit(dir.path / ".env", std::string("PORT=1002\nSTUN_URL=stun:a") + '\0' + "b\nMAX_CONNECTIONS=3\n");
  Environment env = environment();
  EXPECT_TRUE(ensure(dir.path, env).records.empty());
  EXPECT_EQ(env.get("PORT"), "1002");
  EXPECT_EQ(env.get("STUN_URL"), std::nullopt);
  EXPECT_EQ(env.get("MAX_CONNECTIONS"), std::nullopt);
}

TEST(EnsureEnvFile, ProcessOverlayFeedsTheConfigurationWithoutSetenv) {
  TempDir dir;
  unsetenv("OVERALL_REQUEST_TIMEOUT_SECS");
  spit(dir.path / ".env", "OVERALL_REQUEST_TIMEOUT_SECS=45\n");
  engine::ensure_env_file(dir.path);
  EXPECT_EQ(std::getenv("OVERALL_REQUEST_TIMEOUT_SECS"), nullptr);
  platform::log::Capture quiet;
  auto c = engine::ServerConfig::from_env();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->overall_request_timeout.as_secs(), 45u);
}
