#pragma once
// A limit on the lines that clients can make the process write, kept per client address
// as Repeats keeps one per peer connection or channel:
//
// - each address's lines are written as they are while its own budget lasts: a burst
//   (Limits::source_burst lines at once), then one line every Limits::source_every; an
//   address that keeps to that pace is never folded, and an address that went quiet has
//   its whole burst back;
// - past it, that address's lines are counted. At most one summary a second, for every
//   kind and address together, tells each kind's count: "<a line> (... N more times, from
//   <address>)", or ", from M addresses" when several sent them; N counts the kind's lines
//   since its last summary, the line shown included (the first one counted). Kinds counted
//   at once share the line, "; " between them, the one counted longest first;
// - the lines all addresses write as they are draw on a second budget (Limits::all_burst,
//   then one every Limits::all_every): a safety net for a sender that holds or forges many
//   addresses, set by each owner where no honest crowd reaches it;
// - the first line of every kind (its level and format text) is written whatever the
//   budgets say.
//
// What is still counted once lines stop is written a second after the last one: by a thread
// of the object's own when it runs on the steady clock, by the owner's flush_if_quiet()
// when it gives a clock of its own (tests), and by flush() when the object goes away.
// Callable from any thread: one lock, held for a table look-up per line; of the lines only
// counted, one per kind and summary is formatted. The table of addresses is bounded
// (kMaxSources), and a new address past the bound takes the place of the one seen longest
// ago, at a constant cost: forged addresses cost no more than one.

#include "log/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::log {

class SourceLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  struct Limits {
    std::uint32_t source_burst;  // lines of one address written at once
    Clock::duration source_every;
    std::uint32_t all_burst;  // lines of all addresses together written at once
    Clock::duration all_every;
  };

  static constexpr Clock::duration kSummaryEvery = std::chrono::seconds(1);
  // Addresses remembered at once.
  static constexpr std::size_t kMaxSources = 4096;

  // `now`: a clock of the caller's, which then calls flush_if_quiet() itself; by default the
  // steady clock, and a thread of this object's writes what is held once lines stop.
  SourceLines(const Target& target, Limits limits, Now now = nullptr);
  ~SourceLines();
  SourceLines(const SourceLines&) = delete;
  SourceLines& operator=(const SourceLines&) = delete;

  // One line from `source` (the client's address as text).
  template <class... Args>
  void write(Level level, std::string_view source, fmt::format_string<Args...> f, Args&&... args) {
    if (!target_.enabled(level)) return;
    const fmt::string_view format = f;
    Decision d = decide(level, source, std::string_view(format.data(), format.size()));
    if (!d.write_this && !d.first_held && d.summary.empty()) return;
    const std::string text = fmt::format(f, std::forward<Args>(args)...);
    if (d.write_this) written(level, text);
    if (d.first_held) held(d.kind, d.round, text);
    if (!d.summary.empty()) summary(d.summary, text);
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

  // Writes every count not yet written.
  void flush();
  // The same once no line has come for kSummaryEvery; nothing before.
  void flush_if_quiet();

 private:
  struct Kind {
    Level level = Level::Info;
    std::string format;
    const char* format_at = nullptr;  // where the format text lay, the same at each line of a call site
    std::string first_held;           // text of the first line counted since the last summary
    std::uint64_t held = 0;
    std::uint64_t sources = 0;  // addresses among the held lines
    std::string source;         // the first of them
    std::uint64_t round = 0;    // summaries of the kind so far; tells an address counted this round
    Clock::time_point held_since{};
  };
  struct Source {
    std::string name;
    // When its budget is whole again (GCRA's theoretical arrival time); past: whole now.
    Clock::time_point whole_at{};
    std::vector<std::uint64_t> round;  // by kind: the round it was last counted in, plus one
  };
  using Sources = std::list<Source>;  // the one seen last first
  // One kind's count in a summary.
  struct Part {
    Level level;
    std::string text;  // empty: the carrying line's own (own), or unknown yet (the format)
    bool own = false;
    std::uint64_t more;
    std::uint64_t sources;
    std::string source;
  };
  struct Decision {
    bool write_this = false;  // as it is
    bool first_held = false;  // counted, the first of its kind since the last summary: its text is kept
    std::size_t kind = 0;
    std::uint64_t round = 0;    // the kind's round it was counted in
    std::vector<Part> summary;  // carried by this line
  };

  Decision decide(Level level, std::string_view source, std::string_view format);
  // The kind's index; `added` when it is new.
  std::size_t kind_of(Level level, std::string_view format, bool& added);
  Source& source_of(std::string_view source);
  // Every kind's count, oldest first, taken out of the kinds. Under the lock.
  std::vector<Part> take_summary(std::size_t carrier, bool carrier_held_first);
  void write_summary(const std::vector<Part>& parts, const std::string& carrier_text);
  void written(Level level, const std::string& text);
  void held(std::size_t kind, std::uint64_t round, const std::string& text);
  void summary(const std::vector<Part>& parts, const std::string& text);
  void run_flusher();

  const Target& target_;
  const Limits limits_;
  const Now now_;
  std::mutex mutex_;  // guards everything below
  std::vector<Kind> kinds_;
  Sources sources_;
  std::unordered_map<std::string_view, Sources::iterator> by_name_;  // views of the list's names
  Clock::time_point all_whole_at_{};
  std::size_t kinds_held_ = 0;
  Clock::time_point next_summary_{};
  Clock::time_point last_line_{};
  bool window_started_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;  // the flusher: a count is held, or stop
  std::thread flusher_;
};

}  // namespace platform::log
