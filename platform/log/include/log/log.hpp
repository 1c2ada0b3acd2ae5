#pragma once
// Logging facade: named targets, levels, one process-wide filter and subscriber.
// Product code declares its own targets; this layer knows no product names.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A named source of records, e.g. Target{"webrtc_udp_test_server"}.
class Target {
 public:
  explicit Target(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool enabled(Level level) const;
  void write(Level level, std::string_view message) const;

  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Trace, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Info, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    emit(Level::Error, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled(level)) write(level, fmt::format(f, std::forward<Args>(args)...));
  }

  std::string name_;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Collects every record written while it lives (besides the normal output), for tests.
// Records are kept whatever the filter says, so tests see DEBUG/TRACE lines too.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  std::vector<std::string> messages() const;  // message texts in order
  void clear();
};

}  // namespace platform::log
