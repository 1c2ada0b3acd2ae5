#pragma once
// `.env` files, and the environment the server reads them into.
//
// Loaded values never go into the process environment: setenv() while other threads run
// races every getenv() (glibc's environment is not thread-safe). They go into a
// process-wide, mutex-guarded overlay instead, with the rules a non-overriding load into
// the environment would have:
// - a variable set (to valid UTF-8) before the process started always wins;
// - the first assignment of a key wins; a later file or a later line cannot change it;
// - a loaded value stays for the life of the process.
//
// File grammar, one assignment per line:
//   # comment            blank lines are skipped too
//   KEY=value            unquoted; trailing blanks dropped; " #..." starts a comment
//   KEY=                 an empty value
//   export KEY=value     the "export" prefix is allowed
//   KEY='literal'        no escapes
//   KEY="text\n"         escapes \n \r \t \" \\ \$; anything else after '\' stays as written
// KEY is [A-Za-z_][A-Za-z0-9_.]*, with blanks allowed around '='. There is no variable
// expansion. A UTF-8 byte-order mark at the start is skipped and CR LF line ends are
// accepted. Any other line, and a line holding a NUL byte (no environment can hold one),
// stops the load there: the lines before it stay loaded.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace platform::dotenv {

struct Assignment {
  std::string key;
  std::string value;
};

struct Parsed {
  std::vector<Assignment> assignments;  // the lines before the first bad one
  std::optional<std::size_t> bad_line;  // 1-based number of the line that stopped the parse
};

Parsed parse(std::string_view text);

class Environment {
 public:
  // Reads one variable of the real environment (raw bytes); nullopt when unset.
  using RealLookup = std::function<std::optional<std::string>(const std::string& key)>;

  // Over the process's real environment.
  Environment();
  // Over a stand-in for the real environment (tests).
  explicit Environment(RealLookup real);
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The one the server uses, for the life of the process.
  static Environment& process();

  // The real value when it is valid UTF-8, else a loaded value, else the real value as it
  // is (not UTF-8), else nullopt.
  std::optional<std::string> get(const std::string& key) const;
  // Keeps `value` for `key` unless the key already has a value: a real one in valid UTF-8
  // or a loaded one. True when kept.
  bool set_if_unset(const std::string& key, std::string value);

 private:
  RealLookup real_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> loaded_;
};

struct LoadError {
  enum class Kind {
    Open,
    Read,
    Refused,  // not a regular file (a directory, a FIFO, a device), or larger than kMaxFileSize
    Parse,
  };
  Kind kind;
  std::string text;  // "No such file or directory (os error 2)", "not a regular file", "line 5"
};

// Far beyond the default text (about 6 kB) and any hand edit of it.
inline constexpr std::size_t kMaxFileSize = 64 * 1024;

// Loads the file's assignments into `env` without overriding (see above). Only a regular
// file of at most kMaxFileSize bytes is read: opening never waits (a FIFO) and reading
// never runs on without end (a link to /dev/zero). On a bad line the lines before it stay
// loaded and the error names the line. Returns how many assignments were read.
base::Result<std::size_t, LoadError> load(const std::filesystem::path& file, Environment& env);

}  // namespace platform::dotenv
