// Window-label globs.
#include <gtest/gtest.h>

#include "shell/authority.hpp"
#include "shell/shell.hpp"

namespace {

TEST(ShellGlob, Patterns) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true}, {"main", "main2", false}, {"main", "mai", false},   {"main", "Main", false},
      {"main", "", false},    {"*", "", true},          {"*", "anything", true},  {"main*", "main-2", true},
      {"m?in", "main", true}, {"m?in", "min", false},   {"*-[0-9]", "w-7", true}, {"*-[0-9]", "w-x", false},
      {"[!a]x", "bx", true},  {"[!a]x", "ax", false},   {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
      {"[abc", "[abc", true}, {"**", "x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
