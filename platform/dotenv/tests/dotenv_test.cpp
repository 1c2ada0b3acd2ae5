#include "dotenv/dotenv.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using platform::dotenv::Assignment;
using platform::dotenv::Environment;
using platform::dotenv::LoadError;

namespace {

std::vector<std::pair<std::string, std::string>> pairs(const platform::dotenv::Parsed& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : p.assignments) out.emplace_back(a.key, a.value);
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dotenv-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return path / name;
  }
};

Environment fake_env(std::map<std::string, std::string> real) {
  return Environment([real = std::move(real)](const std::string& key) -> std::optional<std::string> {
    auto it = real.find(key);
    if (it == real.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

TEST(Parse, LineForms) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> result;  // nullopt: the line is rejected
  } cases[] = {
      {"PORT=8080", std::pair{"PORT", "8080"}},
      {"NAT_1TO1_IP=", std::pair{"NAT_1TO1_IP", ""}},
      {"  KEY = value  ", std::pair{"KEY", "value"}},
      {"export PORT=1", std::pair{"PORT", "1"}},
      {"exportX=1", std::pair{"exportX", "1"}},
      {"A.b_9=x", std::pair{"A.b_9", "x"}},
      {"URL=stun:h:3478 # the server", std::pair{"URL", "stun:h:3478"}},
      {"KEY= # only a comment", std::pair{"KEY", ""}},
      {"KEY=a#b", std::pair{"KEY", "a#b"}},
      {"KEY=a b", std::pair{"KEY", "a b"}},
      {"KEY='lit $X \\n' # c", std::pair{"KEY", "lit $X \\n"}},
      {"KEY=\"a\\nb\\\"c\\\\d\\$e\\qf\"", std::pair{"KEY", "a\nb\"c\\d$e\\qf"}},
      {"KEY=\"# not a comment\"", std::pair{"KEY", "# not a comment"}},
      {"KEY=caf\xc3\xa9", std::pair{"KEY", "caf\xc3\xa9"}},
      {"KEY", std::nullopt},
      {"=value", std::nullopt},
      {"1KEY=x", std::nullopt},
      {"KEY-X=1", std::nullopt},
      {"KEY='open", std::nullopt},
      {"KEY=\"open", std::nullopt},
      {"KEY='a' trailing", std::nullopt},
      {std::string("KEY=a\0b", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = platform::dotenv::parse(c.line);
    if (c.result) {
      EXPECT_FALSE(p.bad_line) << c.line;
      EXPECT_EQ(pairs(p), (std::vector{*c.result})) << c.line;
    } else {
      EXPECT_EQ(p.bad_line, 1u) << c.line;
      EXPECT_TRUE(p.assignments.empty()) << c.line;
    }
  }
}

TEST(Parse, CommentsBlankLinesBomAndCrLf) {
  auto p = platform::dotenv::parse("\xEF\xBB\xBF# banner\r\n\r\n   \nA=1\r\nB=2\n#C=3\n");
  EXPECT_FALSE(p.bad_line);
  EXPECT_EQ(pairs(p), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
  EXPECT_TRUE(platform::dotenv::parse("").assignments.empty());
  EXPECT_EQ(pairs(platform::dotenv::parse("A=no newline at the end")),
            (std::vector<std::pair<std::string, std::string>>{{"A", "no newline at the end"}}));
}

TEST(Parse, StopsAtTheFirstBadLine) {
  auto p = platform::dotenv::parse("A=1\nB=2\n# c\nD=4\nnot an assignment\nF=6\n");
  EXPECT_EQ(p.bad_line, 5u);
  EXPECT_EQ(pairs(p), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}, {"D", "4"}}));
}

TEST(Environment, RealValueWinsThenFirstAssignment) {
  Environment env = fake_env({{"PORT", "9000"}, {"BAD", "\xff"}});
  EXPECT_FALSE(env.set_if_unset("PORT", "8080")) << "a variable set before the start wins";
  EXPECT_EQ(env.get("PORT"), "9000");

  EXPECT_TRUE(env.set_if_unset("MAX_CONNECTIONS", "500"));
  EXPECT_FALSE(env.set_if_unset("MAX_CONNECTIONS", "7")) << "the first assignment wins";
  EXPECT_EQ(env.get("MAX_CONNECTIONS"), "500");

  // A real value that is not UTF-8 counts as unset: the file's value is taken.
  EXPECT_EQ(env.get("BAD"), "\xff");
  EXPECT_TRUE(env.set_if_unset("BAD", "ok"));
  EXPECT_EQ(env.get("BAD"), "ok");

  EXPECT_EQ(env.get("ABSENT"), std::nullopt);
}

TEST(Environment, ProcessOverlayReadsTheRealEnvironmentAndNeverWritesIt) {
  setenv("DOTENV_TEST_SET_BEFORE", "real", 1);
  unsetenv("DOTENV_TEST_LOADED");
  Environment& env = Environment::process();
  EXPECT_FALSE(env.set_if_unset("DOTENV_TEST_SET_BEFORE", "file"));
  EXPECT_EQ(env.get("DOTENV_TEST_SET_BEFORE"), "real");
  EXPECT_TRUE(env.set_if_unset("DOTENV_TEST_LOADED", "file"));
  EXPECT_EQ(env.get("DOTENV_TEST_LOADED"), "file");
  EXPECT_EQ(std::getenv("DOTENV_TEST_LOADED"), nullptr);
}

TEST(Environment, SafeFromManyThreads) {
  Environment env = fake_env({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&env, t] {
      for (int i = 0; i < 500; ++i) {
        env.set_if_unset("K" + std::to_string(i), std::to_string(t));
        (void)env.get("K" + std::to_string(i / 2));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(env.get("K" + std::to_string(i)).has_value());
}

TEST(Load, FileIntoEnvironment) {
  TempDir dir;
  Environment env = fake_env({{"PORT", "9000"}});
  auto file = dir.write(".env", "PORT=8080\nA=1\nA=2\nbroken line\nB=3\n");
  auto r = platform::dotenv::load(file, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoadError::Kind::Parse);
  EXPECT_EQ(r.error().text, "line 4");
  EXPECT_EQ(env.get("PORT"), "9000");
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("B"), std::nullopt);

  auto ok = platform::dotenv::load(dir.write("other", "C=4\n"), env);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1u);
  EXPECT_EQ(env.get("C"), "4");
}

TEST(Load, UnreadablePathsFailWithTheirReason) {
  TempDir dir;
  Environment env = fake_env({});
  auto missing = platform::dotenv::load(dir.path / "none", env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, LoadError::Kind::Open);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(Load, OnlyARegularFileOf64KiBAtMostIsRead) {
  TempDir dir;
  fs::create_directory(dir.path / "directory");
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0600), 0);  // nobody writes: opening must not wait
  fs::create_symlink("/dev/zero", dir.path / "zero");       // endless
  dir.write("big", "A=1\n" + std::string(platform::dotenv::kMaxFileSize - 4, '#') + "\n");  // one over
  dir.write("largest", "A=1\n#" + std::string(platform::dotenv::kMaxFileSize - 6, 'x') + "\n");
  fs::create_symlink(dir.path / "largest", dir.path / "link");
  struct Case {
    const char* name;
    bool loads;
    const char* text;
  } cases[] = {
      {"directory", false, "not a regular file"},
      {"fifo", false, "not a regular file"},
      {"zero", false, "not a regular file"},
      {"big", false, "larger than 65536 bytes"},
      {"largest", true, ""},
      {"link", true, ""},  // a link to a regular file is that file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = fake_env({});
    auto r = platform::dotenv::load(dir.path / c.name, env);
    if (c.loads) {
      ASSERT_TRUE(r);
      EXPECT_EQ(env.get("A"), "1");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LoadError::Kind::Refused);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(env.get("A"), std::nullopt);
  }
}
