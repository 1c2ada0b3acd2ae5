// config.json: what a file on disk gives, the exact bytes a save leaves, and the
// directory's odd states.

#include "support.hpp"

#include <sys/stat.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "desktop/app_config.hpp"

namespace desktop_test {
namespace {

TEST(AppConfig, Reading) {
  struct Row {
    std::string bytes;
    std::optional<std::uint16_t> port;  // nullopt: no port (unusable or none)
  } rows[] = {
      {R"({"last_port":4000})", 4000},
      {" \t\r\n{ \"last_port\" : 4001 }\r\n ", 4001},
      {R"({"last_port":0})", 0},
      {R"({"last_port":65535})", 65535},
      {R"({})", std::nullopt},
      {R"({"last_port":null})", std::nullopt},
      {R"([5000])", 5000},
      {R"([null])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([5000,5001])", std::nullopt},
      {R"([[5000]])", std::nullopt},
      {R"({"last_port":4000,"other":[1,{"a":[[]],"last_port":7}],"x":{"last_port":"y"}})", 4000},
      {R"({"other":{"last_port":7},"last_port":4002})", 4002},
      {R"({"last\u005fport":4003})", 4003},
      {R"({"Last_Port":4000})", std::nullopt},
      {R"({"last_port":65536})", std::nullopt},
      {R"({"last_port":-1})", std::nullopt},
      {R"({"last_port":-0})", std::nullopt},
      {R"({"last_port":4000.5})", std::nullopt},
      {R"({"last_port":4000.0})", std::nullopt},
      {R"({"last_port":4e3})", std::nullopt},
      {R"({"last_port":99999999999999999999999})", std::nullopt},
      {R"({"last_port":"4000"})", std::nullopt},
      {R"({"last_port":true})", std::nullopt},
      {R"({"last_port":[4000]})", std::nullopt},
      {R"({"last_port":{"v":4000}})", std::nullopt},
      {R"({"last_port":4000,"last_port":4000})", std::nullopt},
      {R"({"last_port":null,"last_port":4000})", std::nullopt},
      {"{\"last_port\":4000}\n", 4000},
      {R"({"last_port":4000},)", std::nullopt},
      {R"({"last_port":4000}x)", std::nullopt},
      {R"({"last_port":4000}{})", std::nullopt},
      {"\xEF\xBB\xBF{\"last_port\":4000}", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"null", std::nullopt},
      {"4000", std::nullopt},
      {R"("x")", std::nullopt},
      {"true", std::nullopt},
      {R"({"last_port":4000)", std::nullopt},
      {"{\"last_port\":4000,\"n\":\"\xff\"}", std::nullopt},
      {"{\"last_port\":4000,\"n\":\"\xc3\xa9\"}", 4000},
      {"{\"last_port\":4000}\f", std::nullopt},
      {std::string("{\"last_port\":4000}\0", 19), std::nullopt},
  };
  for (const auto& row : rows) {
    auto parsed = desktop::parse_app_config(row.bytes);
    const auto port = parsed ? parsed->last_port : std::nullopt;
    EXPECT_EQ(port, row.port) << row.bytes;
  }
}

struct ConfigDir {
  ConfigDir() {
    dir = temp.path / "home" / ".config" / "com.quarvelin.server";
    resolve = [this]() -> base::Result<std::filesystem::path, std::string> { return dir; };
  }
  TempDir temp;
  std::filesystem::path dir;
  desktop::ConfigDirResolver resolve;
};

TEST(AppConfig, SavingLeavesTheCompactFormWhateverWasThere) {
  ConfigDir c;
  EXPECT_EQ(desktop::load_app_config(c.resolve).last_port, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(c.dir));  // the read made it
  write_file(c.dir / "config.json", R"({"last_port": 4000, "hand_added": [1, 2, 3], "more": "text"})");
  desktop::save_app_config(c.resolve, 4001);
  EXPECT_EQ(read_file(c.dir / "config.json"), R"({"last_port":4001})");
  EXPECT_EQ(std::filesystem::file_size(c.dir / "config.json"), 18u);
  EXPECT_EQ(desktop::load_app_config(c.resolve).last_port, 4001);
  for (std::uint16_t port : {0, 9, 65535}) {
    desktop::save_app_config(c.resolve, port);
    EXPECT_EQ(read_file(c.dir / "config.json"), "{\"last_port\":" + std::to_string(port) + "}");
    EXPECT_EQ(desktop::load_app_config(c.resolve).last_port, port);
  }
}

TEST(AppConfig, DirectoryStates) {
  {
    // A file where the directory should be: found as it is; reads give no port and
    // saves fail without a word.
    ConfigDir c;
    std::filesystem::create_directories(c.dir.parent_path());
    write_file(c.dir, "not a directory");
    auto dir = desktop::ensure_app_config_dir(c.resolve);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, c.dir);
    EXPECT_EQ(desktop::load_app_config(c.resolve).last_port, std::nullopt);
    desktop::save_app_config(c.resolve, 4000);
    EXPECT_EQ(read_file(c.dir), "not a directory");
  }
  {
    // A parent that is a file: the system's text.
    ConfigDir c;
    std::filesystem::create_directories(c.temp.path / "home");
    write_file(c.temp.path / "home" / ".config", "");
    auto dir = desktop::ensure_app_config_dir(c.resolve);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "Not a directory (os error 20)");
    EXPECT_EQ(desktop::app_config_path(c.resolve).error(), "Not a directory (os error 20)");
    EXPECT_EQ(desktop::load_app_config(c.resolve).last_port, std::nullopt);
    desktop::save_app_config(c.resolve, 4000);  // nothing to see, nothing thrown
  }
  {
    desktop::ConfigDirResolver unknown = []() -> base::Result<std::filesystem::path, std::string> {
      return base::unexpected("unknown path");
    };
    EXPECT_EQ(desktop::ensure_app_config_dir(unknown).error(), "unknown path");
    EXPECT_EQ(desktop::load_app_config(unknown).last_port, std::nullopt);
    desktop::save_app_config(unknown, 4000);
  }
  {
    // config.json as a directory, and a file that is not UTF-8.
    ConfigDir c;
    std::filesystem::create_directories(c.dir / "config.json");
    EXPECT_EQ(desktop::load_app_config(c.resolve).last_port, std::nullopt);
    desktop::save_app_config(c.resolve, 4000);
    EXPECT_TRUE(std::filesystem::is_directory(c.dir / "config.json"));
    std::filesystem::remove(c.dir / "config.json");
    write_file(c.dir / "config.json", "{\"last_port\":4000,\"\xc0\x80\":1}");
    EXPECT_EQ(desktop::load_app_config(c.resolve).last_port, std::nullopt);
  }
}

TEST(AppConfig, AReadOnlyFileIsLeftAsItIs) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through file modes";
  ConfigDir c;
  std::filesystem::create_directories(c.dir);
  write_file(c.dir / "config.json", R"({"last_port":4000})");
  ::chmod((c.dir / "config.json").c_str(), 0444);
  desktop::save_app_config(c.resolve, 5000);
  EXPECT_EQ(read_file(c.dir / "config.json"), R"({"last_port":4000})");
}

// Only a regular file of at most 64 KiB is read; anything else gives no port, as a bad file
// does, and neither a read nor a save waits for a FIFO's other end.
TEST(AppConfig, OnlyARegularFileOf64KiBAtMostIsUsed) {
  const std::string json = R"({"last_port":4000})";
  const std::size_t limit = 64 * 1024;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<std::uint16_t> port;
    bool saved;  // a save replaces it with the new port
  } cases[] = {
      {"64 KiB", [&](const auto& p) { write_file(p, json + std::string(limit - json.size(), ' ')); }, 4000, true},
      {"one byte more", [&](const auto& p) { write_file(p, json + std::string(limit + 1 - json.size(), ' ')); },
       std::nullopt, true},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt, false},
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigDir dir;
    std::filesystem::create_directories(dir.dir);
    const auto path = dir.dir / "config.json";
    c.make(path);
    // On a thread of its own, so that a read or save that waits fails the test instead of
    // hanging it (the thread is left behind).
    auto done = std::make_shared<std::promise<std::optional<std::uint16_t>>>();
    auto result = done->get_future();
    std::thread([resolve = dir.resolve, done] {
      auto port = desktop::load_app_config(resolve).last_port;
      desktop::save_app_config(resolve, 5000);
      done->set_value(port);
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "waited for the other end";
    EXPECT_EQ(result.get(), c.port);
    if (c.saved) {
      EXPECT_EQ(read_file(path), R"({"last_port":5000})");
    } else {
      EXPECT_FALSE(std::filesystem::is_regular_file(path));
    }
  }
}

}  // namespace
}  // namespace desktop_test
