// The per-user configuration directory.
#include "base/config_dir.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or unsets a variable for one scope.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~Env() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigDir, FromTheEnvironmentOrThePasswordDatabase) {
  const passwd* pw = getpwuid(getuid());
  const std::string db_home = pw && pw->pw_dir ? pw->pw_dir : "";
  const struct {
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/x/config", "/h", "/x/config/com.example.app"},
      {"relative/config", "/h", "/h/.config/com.example.app"},
      {"", "/h", "/h/.config/com.example.app"},
      {nullptr, "/h", "/h/.config/com.example.app"},
      {nullptr, "", db_home + "/.config/com.example.app"},
      {nullptr, nullptr, db_home + "/.config/com.example.app"},
  };
  for (const auto& c : cases) {
    Env xdg("XDG_CONFIG_HOME", c.xdg);
    Env home("HOME", c.home);
    const auto dir = base::app_config_dir("com.example.app");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
