#pragma once
// A limit on the lines that clients can make the process write, kept per client address
// as Repeats keeps one per peer connection or channel:
//
// - each kind of line (its level and format text) from one address is written the first
//   few times as it is;
// - past them, lines of that kind from that address are counted; at most one summary a
//   second, for every kind and address together, tells the count of the kind counted
//   longest: "<a line> (... N more times)", with ", from M addresses" when several sent
//   them; N counts the kind's lines since its last summary, the line shown included (the
//   line that brings the summary, or else the first one counted);
// - the first lines of all addresses together draw on a budget (kFirstBurst at once,
//   kFirstPerSecond after that), so many addresses, or a sender that forges them, cost a
//   few lines a second too; a line that finds the budget empty is counted;
// - an address that has been quiet for kForgetAfter starts afresh.
//
// So one flooding address neither fills the log nor silences another's first lines, and
// the log of a machine where twenty misbehave stays readable. What is still counted is
// written by flush_if_quiet(), which the owner calls from time to time (while lines still
// come, the summaries tell the counts in turn), and by flush(), which runs when the object
// goes away. Callable from any thread: one lock, held for a
// table look-up per line; of the lines only counted, one per kind and summary is formatted.

#include "log/log.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::log {

class SourceLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  static constexpr std::uint32_t kWrittenFirst = 3;
  static constexpr Clock::duration kSummaryEvery = std::chrono::seconds(1);
  static constexpr std::uint32_t kFirstBurst = 30;
  static constexpr std::uint32_t kFirstPerSecond = 5;
  static constexpr Clock::duration kForgetAfter = std::chrono::seconds(60);
  // Addresses remembered at once; past them the one quiet longest is forgotten.
  static constexpr std::size_t kMaxSources = 4096;

  explicit SourceLines(const Target& target, Now now = &Clock::now) : target_(target), now_(now) {}
  ~SourceLines() { flush(); }
  SourceLines(const SourceLines&) = delete;
  SourceLines& operator=(const SourceLines&) = delete;

  // One line from `source` (the client's address as text).
  template <class... Args>
  void write(Level level, std::string_view source, fmt::format_string<Args...> f, Args&&... args) {
    if (!target_.enabled(level)) return;
    const fmt::string_view format = f;
    const Decision d = decide(level, source, std::string_view(format.data(), format.size()));
    if (!d.write_this && !d.first_held && !d.summary) return;
    const std::string text = fmt::format(f, std::forward<Args>(args)...);
    if (d.write_this) written(d.kind, text);
    if (d.first_held) held(d.kind, text);
    if (d.summary) summary(*d.summary, d.summary->own ? text : d.summary->text);
  }
  template <class... Args>
  void info(std::string_view source, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, source, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(std::string_view source, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, source, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(std::string_view source, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, source, f, std::forward<Args>(args)...);
  }

  // Writes every count not yet written, one line per kind.
  void flush();
  // The same once no line has come for kSummaryEvery; nothing before.
  void flush_if_quiet();

 private:
  struct Kind {
    Level level;
    std::string format;
    std::string first_held;  // text of the first line counted since the last summary
    std::uint64_t held = 0;
    std::uint64_t sources = 0;  // addresses among the held lines
    std::uint64_t round = 0;    // summaries written so far; tells an address counted this round
    Clock::time_point held_since{};
  };
  struct Source {
    Clock::time_point seen;
    std::vector<std::uint32_t> written;  // by kind: first lines written
    std::vector<std::uint64_t> round;    // by kind: the round it was last counted in, plus one
  };
  struct Summary {
    std::size_t kind;
    bool own;          // of the line that carries it, with that line's text
    std::string text;  // otherwise: the first line it counts
    std::uint64_t more;
    std::uint64_t sources;
  };
  struct Decision {
    bool write_this = false;  // as it is: one of its address's first lines
    bool first_held = false;  // counted, the first of its kind since the last summary: its text is kept
    std::size_t kind = 0;
    std::optional<Summary> summary;
  };

  Decision decide(Level level, std::string_view source, std::string_view format);
  std::size_t kind_of(Level level, std::string_view format);
  Source& source_of(std::string_view source, Clock::time_point now);
  bool take_first(Clock::time_point now);
  // The kind counted longest, if any is.
  std::optional<std::size_t> oldest_held() const;
  Summary take_summary(std::size_t kind, bool own);
  void written(std::size_t kind, const std::string& text);
  void held(std::size_t kind, const std::string& text);
  void summary(const Summary& s, const std::string& text);

  const Target& target_;
  const Now now_;
  std::mutex mutex_;  // guards everything below
  std::vector<Kind> kinds_;
  std::unordered_map<std::string, Source> sources_;
  double first_budget_ = kFirstBurst;
  Clock::time_point budget_at_{};
  bool budget_started_ = false;
  Clock::time_point next_summary_{};
  Clock::time_point last_line_{};
  bool window_started_ = false;
};

}  // namespace platform::log
