#pragma once
// Logging facade: named targets, levels, one process-wide filter and subscriber.
// Product code declares its own targets; this layer knows no product names.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform::log {

struct SubscriberState;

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

// A target that is never destroyed, for a function-local static: threads that outlive main
// (the stack's loop, a runtime nobody tears down) may still log while the process exits.
//   const Target& rtc_log() { static const Target& t = lasting_target("name"); return t; }
const Target& lasting_target(std::string name);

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

// A list of directives separated by commas. A directive is a bare level (every target) or
// `target=level` (targets that begin with `target`). Levels: off, error, warn, info, debug,
// trace (any letter case) or 0..5 in that order. The directive with the longest matching
// target decides; a bare level is the least specific; among equals the later one wins.
// A target matched by no directive writes nothing. A bare word that is not a level, and a
// target with span or field selectors, make the item unusable.
class Filter {
 public:
  // Nothing is written.
  Filter() = default;
  // nullopt when any item fails to parse. Empty items are skipped.
  static std::optional<Filter> parse(std::string_view directives);
  // The start-up rule for the value of the filter variable: absent or not UTF-8 gives "info";
  // a value with any unparsable item gives "info"; an empty value writes nothing.
  static Filter from_variable(const char* value);
  static Filter info();

  bool enabled(std::string_view target, Level level) const;
  // The most verbose level that any target can have enabled; nullopt when nothing is written.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: a bare level
    int threshold;       // a record is enabled when its level >= threshold; 5 = off
  };
  std::vector<Directive> directives_;
};

struct Options {
  Filter filter = Filter::info();
  bool colours = false;
  // Receives each finished line, newline included, on the output thread; empty: standard
  // output.
  std::function<void(std::string_view line)> writer;
};

// Lines go out on a thread of their own, through a queue of at most 4,096 lines and
// 1 MiB; a line that does not fit is dropped, and one WARN line from target "log" tells
// how many, where they went missing. Logging never waits for the output.

// Waits until every line logged before the call is written; false when `limit` passed
// first (a stuck output). Runs by itself at exit, for at most 2 seconds.
bool flush(std::chrono::milliseconds limit = std::chrono::seconds(10));
// Lines dropped so far in this process.
std::uint64_t dropped_lines();

// Colours unless NO_COLOR is set to non-empty UTF-8 text; the filter from the variable
// named `filter_variable` by Filter::from_variable. Each is read once, here.
Options options_from_env(const char* filter_variable);

// Makes `options` the process-wide subscriber. Until then records go to standard output with
// the filter "info". Fails when a subscriber was installed before.
base::Result<void, std::string> install(Options options);

// Swaps in a subscriber for a test and puts the previous one back at the end, once every
// line for it is written.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(Options options);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  const SubscriberState* previous_;
};

// Entry for libraries that log through a system of their own (GLib, usrsctp): their records
// pass through the same filter and subscriber under a target the caller names. enabled() is
// cheap, so a caller can ask before formatting or before raising a library's verbosity.
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);
// The most verbose level that the installed filter can enable for any target.
std::optional<Level> max_level();

}  // namespace platform::log
