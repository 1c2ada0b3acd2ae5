#include "reassembly.hpp"

#include <algorithm>

namespace platform::rtc::detail {

Reassembly::Outcome Reassembly::add(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> piece,
                                    bool end) {
  auto it = partial_.find(stream);
  if (it == partial_.end()) {
    if (end) {
      // Most messages come whole: handed over without a copy.
      message_ = {stream, ppid, piece.first(std::min(piece.size(), max_stored_)), piece.size()};
      return Outcome::Complete;
    }
    if (partial_.size() >= max_entries_) return Outcome::Full;
    it = partial_.emplace(stream, Partial{}).first;
  }
  Partial& partial = it->second;
  const std::size_t room = max_stored_ - partial.data.size();
  const std::size_t kept = std::min(room, piece.size());
  partial.data.insert(partial.data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(kept));
  stored_ += kept;
  partial.size += piece.size();
  if (!end) return Outcome::Partial;

  stored_ -= partial.data.size();
  done_ = std::move(partial.data);
  message_ = {stream, ppid, done_, partial.size};
  partial_.erase(it);
  return Outcome::Complete;
}

void Reassembly::drop(std::uint16_t stream) {
  auto it = partial_.find(stream);
  if (it == partial_.end()) return;
  stored_ -= it->second.data.size();
  partial_.erase(it);
}

void Reassembly::clear() {
  partial_.clear();
  stored_ = 0;
}

}  // namespace platform::rtc::detail
