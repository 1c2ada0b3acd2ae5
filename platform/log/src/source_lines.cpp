#include "log/source_lines.hpp"

#include <algorithm>

namespace platform::log {

std::size_t SourceLines::kind_of(Level level, std::string_view format) {
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    if (kinds_[i].level == level && kinds_[i].format == format) return i;
  }
  kinds_.push_back(Kind{level, std::string(format), {}});
  return kinds_.size() - 1;
}

SourceLines::Source& SourceLines::source_of(std::string_view source, Clock::time_point now) {
  auto it = sources_.find(std::string(source));
  if (it != sources_.end()) {
    if (now - it->second.seen > kForgetAfter) it->second = Source{};
    it->second.seen = now;
    return it->second;
  }
  if (sources_.size() >= kMaxSources) {
    std::erase_if(sources_, [&](const auto& entry) { return now - entry.second.seen > kForgetAfter; });
    if (sources_.size() >= kMaxSources) {
      sources_.erase(std::min_element(sources_.begin(), sources_.end(),
                                      [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; }));
    }
  }
  auto& added = sources_[std::string(source)];
  added.seen = now;
  return added;
}

bool SourceLines::take_first(Clock::time_point now) {
  if (budget_started_) {
    const double regained = std::chrono::duration<double>(now - budget_at_).count() * kFirstPerSecond;
    first_budget_ = std::min<double>(kFirstBurst, first_budget_ + std::max(0.0, regained));
  }
  budget_started_ = true;
  budget_at_ = now;
  if (first_budget_ < 1) return false;
  first_budget_ -= 1;
  return true;
}

std::optional<std::size_t> SourceLines::oldest_held() const {
  std::optional<std::size_t> oldest;
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    if (kinds_[i].held > 0 && (!oldest || kinds_[i].held_since < kinds_[*oldest].held_since)) oldest = i;
  }
  return oldest;
}

SourceLines::Summary SourceLines::take_summary(std::size_t kind, bool own) {
  Kind& k = kinds_[kind];
  Summary s{kind, own, own ? std::string() : std::move(k.first_held), k.held, k.sources};
  k.first_held.clear();
  k.held = 0;
  k.sources = 0;
  ++k.round;
  return s;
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
  d.kind = kind_of(level, format);
  Source& from = source_of(source, now);
  if (from.written.size() < kinds_.size()) {
    from.written.resize(kinds_.size(), 0);
    from.round.resize(kinds_.size(), 0);
  }
  if (from.written[d.kind] < kWrittenFirst && take_first(now)) {
    ++from.written[d.kind];
    d.write_this = true;
  } else {
    Kind& k = kinds_[d.kind];
    if (k.held++ == 0) {
      k.held_since = now;
      d.first_held = true;
    }
    // round + 1: a fresh address holds 0, which no round matches.
    if (from.round[d.kind] != k.round + 1) {
      from.round[d.kind] = k.round + 1;
      ++k.sources;
    }
  }
  if (now >= next_summary_) {
    if (auto oldest = oldest_held()) {
      next_summary_ = now + kSummaryEvery;
      d.summary = take_summary(*oldest, *oldest == d.kind && !d.write_this);
    }
  }
  return d;
}

void SourceLines::written(std::size_t kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  target_.write(kinds_[kind].level, text);
}

void SourceLines::held(std::size_t kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Unless a summary took the count meanwhile (and the text with it).
  if (kinds_[kind].held > 0 && kinds_[kind].first_held.empty()) kinds_[kind].first_held = text;
}

void SourceLines::summary(const Summary& s, const std::string& text) {
  std::lock_guard lock(mutex_);
  const Kind& k = kinds_[s.kind];
  // Empty only when a summary overtook the first counted line's text on another thread.
  const std::string& line = text.empty() ? k.format : text;
  if (s.sources > 1) {
    target_.write(k.level, fmt::format("{} (... {} more times, from {} addresses)", line, s.more, s.sources));
  } else {
    target_.write(k.level, fmt::format("{} (... {} more times)", line, s.more));
  }
}

void SourceLines::flush() {
  std::vector<Summary> due;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (kinds_[i].held > 0) due.push_back(take_summary(i, false));
    }
  }
  for (const auto& s : due) summary(s, s.text);
}

void SourceLines::flush_if_quiet() {
  {
    std::lock_guard lock(mutex_);
    if (window_started_ && now_() - last_line_ < kSummaryEvery) return;
  }
  flush();
}

}  // namespace platform::log
