#include "log/source_lines.hpp"

#include <algorithm>
#include <system_error>

namespace platform::log {

namespace {

using Clock = SourceLines::Clock;

// GCRA: whether a budget of `burst` at once and one more every `every`, whole again at
// `whole_at`, has a place left now.
bool fits(Clock::time_point whole_at, Clock::time_point now, std::uint32_t burst, Clock::duration every) {
  const auto due = std::max(whole_at, now);
  return burst > 0 && due - now <= (burst - 1) * every;
}

}  // namespace

SourceLines::SourceLines(const Target& target, Limits limits, Now now)
    : target_(target), limits_(limits), now_(now ? now : &Clock::now) {
  if (now) return;
  try {
    flusher_ = std::thread([this] { run_flusher(); });
  } catch (const std::system_error& e) {
    // Then what is counted waits for the next summary a line brings, or for the end.
    target_.write(
        Level::Warn,
        fmt::format("Counted log lines are written with later lines only: no thread for them ({})", e.what()));
  }
}

SourceLines::~SourceLines() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  flush();
}

std::size_t SourceLines::kind_of(Level level, std::string_view format, bool& added) {
  // A call site passes the same text each time: its address tells the kind without a compare.
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    if (kinds_[i].format_at == format.data() && kinds_[i].level == level) return i;
  }
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    if (kinds_[i].level == level && kinds_[i].format == format) return i;
  }
  added = true;
  Kind& k = kinds_.emplace_back();
  k.level = level;
  k.format = std::string(format);
  k.format_at = format.data();
  return kinds_.size() - 1;
}

SourceLines::Source& SourceLines::source_of(std::string_view name) {
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    sources_.splice(sources_.begin(), sources_, it->second);
    return *it->second;
  }
  if (sources_.size() < kMaxSources) {
    sources_.emplace_front().name = std::string(name);
    by_name_.emplace(sources_.front().name, sources_.begin());
    return sources_.front();
  }
  // The address seen longest ago gives its place, its node and its map entry to the new one:
  // no allocation, no scan.
  const auto oldest = std::prev(sources_.end());
  auto entry = by_name_.extract(oldest->name);
  oldest->name.assign(name);
  oldest->whole_at = {};
  std::fill(oldest->round.begin(), oldest->round.end(), 0);
  sources_.splice(sources_.begin(), sources_, oldest);
  entry.key() = oldest->name;
  by_name_.insert(std::move(entry));
  return *oldest;
}

SourceLines::Decision SourceLines::decide(Level level, std::string_view source, std::string_view format) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // The window of the first summary starts at the first line.
  if (!window_started_) {
    window_started_ = true;
    next_summary_ = now + kSummaryEvery;
  }
  last_line_ = now;
  Decision d;
  bool new_kind = false;
  d.kind = kind_of(level, format, new_kind);
  Source& from = source_of(source);
  if (from.round.size() < kinds_.size()) from.round.resize(kinds_.size(), 0);
  if (fits(from.whole_at, now, limits_.source_burst, limits_.source_every) &&
      fits(all_whole_at_, now, limits_.all_burst, limits_.all_every)) {
    from.whole_at = std::max(from.whole_at, now) + limits_.source_every;
    all_whole_at_ = std::max(all_whole_at_, now) + limits_.all_every;
    d.write_this = true;
  } else if (new_kind) {
    d.write_this = true;  // beyond the budgets, which it takes nothing from
  } else {
    Kind& k = kinds_[d.kind];
    if (k.held++ == 0) {
      k.held_since = now;
      d.first_held = true;
      if (kinds_held_++ == 0) wake_.notify_one();
    }
    d.round = k.round;
    // round + 1: a fresh address holds 0, which no round matches.
    if (from.round[d.kind] != k.round + 1) {
      from.round[d.kind] = k.round + 1;
      if (k.sources++ == 0) k.source = from.name;
    }
  }
  if (now >= next_summary_ && kinds_held_ > 0) {
    next_summary_ = now + kSummaryEvery;
    d.summary = take_summary(d.kind, d.first_held);
    // The summary took this line's count and shows its text: nothing to keep for later.
    if (d.first_held) d.first_held = false;
  }
  return d;
}

std::vector<SourceLines::Part> SourceLines::take_summary(std::size_t carrier, bool carrier_held_first) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    if (kinds_[i].held > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return kinds_[a].held_since < kinds_[b].held_since; });
  std::vector<Part> parts;
  parts.reserve(order.size());
  for (const std::size_t i : order) {
    Kind& k = kinds_[i];
    const bool own = i == carrier && carrier_held_first;
    parts.push_back(
        Part{k.level, own ? std::string() : std::move(k.first_held), own, k.held, k.sources, std::move(k.source)});
    // Empty only when the first counted line's text is still being made on another thread.
    if (!own && parts.back().text.empty()) parts.back().text = k.format;
    k.first_held.clear();
    k.source.clear();
    k.held = 0;
    k.sources = 0;
    ++k.round;
  }
  kinds_held_ = 0;
  return parts;
}

void SourceLines::write_summary(const std::vector<Part>& parts, const std::string& carrier_text) {
  Level level = Level::Trace;
  std::string line;
  for (const Part& p : parts) {
    level = std::max(level, p.level);
    if (!line.empty()) line += "; ";
    line += p.own ? carrier_text : p.text;
    if (p.sources > 1) {
      line += fmt::format(" (... {} more times, from {} addresses)", p.more, p.sources);
    } else if (!p.source.empty()) {
      line += fmt::format(" (... {} more times, from {})", p.more, p.source);
    } else {
      line += fmt::format(" (... {} more times)", p.more);
    }
  }
  target_.write(level, line);
}

void SourceLines::written(Level level, const std::string& text) {
  std::lock_guard lock(mutex_);
  target_.write(level, text);
}

void SourceLines::held(std::size_t kind, std::uint64_t round, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Unless a summary took the count meanwhile (and that round with it).
  Kind& k = kinds_[kind];
  if (k.round == round && k.held > 0 && k.first_held.empty()) k.first_held = text;
}

void SourceLines::summary(const std::vector<Part>& parts, const std::string& text) {
  std::lock_guard lock(mutex_);
  write_summary(parts, text);
}

void SourceLines::flush() {
  std::lock_guard lock(mutex_);
  if (kinds_held_ == 0) return;
  write_summary(take_summary(kinds_.size(), false), {});
}

void SourceLines::flush_if_quiet() {
  std::lock_guard lock(mutex_);
  if (kinds_held_ == 0 || (window_started_ && now_() - last_line_ < kSummaryEvery)) return;
  write_summary(take_summary(kinds_.size(), false), {});
}

void SourceLines::run_flusher() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (kinds_held_ == 0) {
      wake_.wait(lock);
      continue;
    }
    const auto due = last_line_ + kSummaryEvery;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    write_summary(take_summary(kinds_.size(), false), {});
  }
}

}  // namespace platform::log
