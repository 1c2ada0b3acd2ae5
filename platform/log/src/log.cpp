#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "base/write_all.hpp"

namespace platform::log {

struct SubscriberState {
  Filter filter;
  bool colours = false;
  std::function<void(std::string_view)> writer;
  std::optional<Level> max;
};

namespace {

constexpr int kOff = 5;

// Every state ever made stays alive for the process: readers load the current pointer
// without a lock, so a replaced state must never be freed under them.
std::mutex g_states_mutex;
std::vector<std::unique_ptr<SubscriberState>>& all_states() {
  static auto* states = new std::vector<std::unique_ptr<SubscriberState>>();
  return *states;
}
std::atomic<const SubscriberState*> g_state{nullptr};
bool g_installed = false;

std::mutex g_capture_mutex;
std::atomic<int> g_capture_count{0};
struct CaptureSink {
  const Capture* owner;
  std::vector<Record> records;
};
std::vector<CaptureSink>& captures() {
  static auto* sinks = new std::vector<CaptureSink>();
  return *sinks;
}

const SubscriberState* make_state(Options options) {
  auto state = std::make_unique<SubscriberState>();
  state->max = options.filter.max_level();
  state->filter = std::move(options.filter);
  state->colours = options.colours;
  state->writer = std::move(options.writer);
  std::lock_guard lock(g_states_mutex);
  all_states().push_back(std::move(state));
  return all_states().back().get();
}

const SubscriberState* current() {
  const SubscriberState* state = g_state.load(std::memory_order_acquire);
  if (state) return state;
  // Before anyone installs one: "info" to standard output, colours only on a terminal.
  static const SubscriberState* fallback = [] {
    Options options;
    options.colours = ::isatty(STDOUT_FILENO) == 1;
    return make_state(std::move(options));
  }();
  return fallback;
}

std::optional<int> parse_level(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return kOff - (text[0] - '0');
  std::string lower;
  for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  if (lower == "off") return kOff;
  if (lower == "error") return int(Level::Error);
  if (lower == "warn") return int(Level::Warn);
  if (lower == "info") return int(Level::Info);
  if (lower == "debug") return int(Level::Debug);
  if (lower == "trace") return int(Level::Trace);
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Span and field selectors are not supported, so their characters make the item unusable.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (is_space(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '=') return false;
  }
  return true;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Log text carries what peers send (channel labels, quoted offers): control bytes, DEL and
// bytes that are not UTF-8 are written as escapes, so no record can start a line of its own
// or reach the terminal as an escape sequence. The Unicode line and paragraph separators
// and the bidirectional controls count as controls too: a viewer may break a line at the
// first or show a line's text reordered by the others.
bool is_format_control(const unsigned char* p, std::size_t n) {
  if (n != 3 || p[0] != 0xE2) return false;
  if (p[1] == 0x80) return p[2] >= 0xA8 && p[2] <= 0xAE;  // U+2028 to U+202E
  return p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9;    // U+2066 to U+2069
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    const std::size_t n = base::utf8_sequence_length(p, end);
    // C1 controls (U+0080 to U+009F) are escapes to some terminals as well.
    const bool c1 = n == 2 && c == 0xC2 && p[1] < 0xA0;
    const bool escaped_sequence = c1 || is_format_control(p, n);
    if ((n > 1 && !escaped_sequence) || (n == 1 && c >= 0x20 && c != 0x7F)) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    // A byte that starts no valid sequence is escaped alone.
    const std::size_t width = escaped_sequence ? n : 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        for (std::size_t i = 0; i < width; ++i) {
          out += "\\x";
          out += kHex[p[i] >> 4];
          out += kHex[p[i] & 0x0F];
        }
    }
    p += width;
  }
}

std::string format_line(const SubscriberState& state, Level level, std::string_view target, std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::string line;
  line.reserve(message.size() + target.size() + 64);
  if (state.colours) {
    fmt::format_to(std::back_inserter(line), "\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m", timestamp(), level_colour(level),
                   level_name(level));
    append_escaped(line, target);
    line += ":\x1b[0m ";
  } else {
    fmt::format_to(std::back_inserter(line), "{} {} ", timestamp(), level_name(level));
    append_escaped(line, target);
    line += ": ";
  }
  append_escaped(line, message);
  line += '\n';
  return line;
}

// Without a usable standard output the line is dropped.
void write_stdout(std::string_view line) { base::write_all(STDOUT_FILENO, line); }

// Lines are written by a thread of their own: a slow or stuck standard output (a terminal,
// a pipe nobody reads) must not hold up whoever logs, the stack's loop thread above all.
// The queue is bounded; what does not fit is counted, and one line tells how many went
// missing, in their place, once the output takes lines again.
class Sink {
 public:
  static constexpr std::size_t kMaxLines = 4096;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;

  static Sink& get() {
    // Never destroyed: threads that outlive main may still log.
    static auto* sink = new Sink();
    return *sink;
  }

  void push(const SubscriberState& state, std::string line) {
    std::unique_lock lock(mutex_);
    if (!started_) start();
    // A line longer than the whole bound still goes when nothing waits.
    if (!queue_.empty() && (queued_lines_ >= kMaxLines || queued_bytes_ + line.size() > kMaxBytes)) {
      ++dropped_;
      if (queue_.back().dropped > 0) {
        ++queue_.back().dropped;
      } else {
        queue_.push_back({&state, {}, 1});
        ++pushed_;
      }
      return;
    }
    queued_bytes_ += line.size();
    ++queued_lines_;
    queue_.push_back({&state, std::move(line), 0});
    ++pushed_;
    const bool wake = writer_waiting_;
    lock.unlock();
    if (wake) wake_.notify_one();
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = pushed_;
    return written_.wait_for(lock, limit, [&] { return written_count_ >= target; });
  }

  std::uint64_t dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  struct Item {
    const SubscriberState* state;
    std::string line;
    std::uint64_t dropped;  // > 0: stands for that many lines that did not fit
  };

  void start() {
    started_ = true;
    std::thread([this] { run(); }).detach();
    // Whatever is still queued at exit goes out, unless the output is stuck.
    std::atexit([] { Sink::get().flush(std::chrono::seconds(2)); });
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        writer_waiting_ = true;
        wake_.wait(lock);
        writer_waiting_ = false;
      }
      std::deque<Item> batch;
      batch.swap(queue_);
      queued_lines_ = 0;
      queued_bytes_ = 0;
      lock.unlock();
      write(batch);
      lock.lock();
      written_count_ += batch.size();
      written_.notify_all();
    }
  }

  static void write(std::deque<Item>& batch) {
    // Standard output takes the batch in as few writes as it allows.
    std::string pending;
    for (auto& item : batch) {
      if (item.dropped > 0) {
        item.line = format_line(*item.state, Level::Warn, "log",
                                fmt::format("{} log lines dropped: the output did not keep up", item.dropped));
      }
      if (item.state->writer) {
        write_stdout(pending);
        pending.clear();
        item.state->writer(item.line);
      } else {
        pending += item.line;
      }
    }
    write_stdout(pending);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Item> queue_;
  std::size_t queued_lines_ = 0;
  std::size_t queued_bytes_ = 0;
  std::uint64_t pushed_ = 0;         // items ever queued
  std::uint64_t written_count_ = 0;  // items written
  std::uint64_t dropped_ = 0;
  bool started_ = false;
  bool writer_waiting_ = false;
};

void output(const SubscriberState& state, Level level, std::string_view target, std::string_view message) {
  Sink::get().push(state, format_line(state, level, target, message));
}

void dispatch(Level level, std::string_view target, std::string_view message) {
  if (g_capture_count.load(std::memory_order_acquire) > 0) {
    std::lock_guard lock(g_capture_mutex);
    for (auto& sink : captures()) sink.records.push_back({level, std::string(target), std::string(message)});
  }
  const SubscriberState* state = current();
  if (state->filter.enabled(target, level)) output(*state, level, target, message);
}

}  // namespace

// --- Filter ---

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    size_t comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      size_t eq = item.find('=');
      Directive directive;
      std::optional<int> threshold;
      if (eq == std::string_view::npos) {
        threshold = parse_level(item);
      } else {
        std::string_view target = trim(item.substr(0, eq));
        if (!valid_target(target)) return std::nullopt;
        directive.target = std::string(target);
        threshold = parse_level(trim(item.substr(eq + 1)));
      }
      if (!threshold) return std::nullopt;
      directive.threshold = *threshold;
      filter.directives_.push_back(std::move(directive));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::info() { return *parse("info"); }

Filter Filter::from_variable(const char* value) {
  if (value == nullptr) return info();
  std::string_view text(value);
  if (!base::is_valid_utf8(text)) return info();
  auto parsed = parse(text);
  return parsed ? std::move(*parsed) : info();
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && int(level) >= best->threshold;
}

std::optional<Level> Filter::max_level() const {
  int lowest = kOff;
  for (const auto& d : directives_) lowest = std::min(lowest, d.threshold);
  if (lowest >= kOff) return std::nullopt;
  return Level(lowest);
}

// --- Subscriber ---

Options options_from_env(const char* filter_variable) {
  Options options;
  const char* no_color = std::getenv("NO_COLOR");
  options.colours = !(no_color && *no_color && base::is_valid_utf8(no_color));
  options.filter = Filter::from_variable(std::getenv(filter_variable));
  return options;
}

base::Result<void, std::string> install(Options options) {
  {
    std::lock_guard lock(g_states_mutex);
    if (g_installed) return base::unexpected("a global default subscriber has already been set");
    g_installed = true;
  }
  g_state.store(make_state(std::move(options)), std::memory_order_release);
  return {};
}

ScopedSubscriber::ScopedSubscriber(Options options) : previous_(g_state.load(std::memory_order_acquire)) {
  g_state.store(make_state(std::move(options)), std::memory_order_release);
}

ScopedSubscriber::~ScopedSubscriber() {
  // The writer may die with the caller's scope: nothing may still be queued for it.
  flush();
  g_state.store(previous_, std::memory_order_release);
}

bool flush(std::chrono::milliseconds limit) { return Sink::get().flush(limit); }

std::uint64_t dropped_lines() { return Sink::get().dropped(); }

bool enabled(std::string_view target, Level level) {
  if (g_capture_count.load(std::memory_order_relaxed) > 0) return true;
  return current()->filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) { dispatch(level, target, message); }

std::optional<Level> max_level() { return current()->max; }

// --- Target ---

bool Target::enabled(Level level) const { return log::enabled(name_, level); }

const Target& lasting_target(std::string name) { return *new Target(std::move(name)); }

void Target::write(Level level, std::string_view message) const { dispatch(level, name_, message); }

// --- Capture ---

Capture::Capture() {
  std::lock_guard lock(g_capture_mutex);
  captures().push_back({this, {}});
  g_capture_count.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mutex);
  auto& sinks = captures();
  for (auto it = sinks.begin(); it != sinks.end(); ++it) {
    if (it->owner == this) {
      sinks.erase(it);
      break;
    }
  }
  g_capture_count.fetch_sub(1, std::memory_order_release);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(g_capture_mutex);
  for (auto& sink : captures()) {
    if (sink.owner == this) return sink.records;
  }
  return {};
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(g_capture_mutex);
  for (auto& sink : captures()) {
    if (sink.owner == this) sink.records.clear();
  }
}

}  // namespace platform::log
