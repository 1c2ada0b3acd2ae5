// Pieces in any order of streams, ends, drops and sizes: the reassembly unit agrees with a
// plain model and never holds more than its bounds allow.
#include "reassembly.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace {

constexpr std::size_t kEntries = 3;
constexpr std::size_t kStored = 100;

struct Model {
  std::vector<std::uint8_t> data;
  std::size_t size = 0;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::rtc::detail::Reassembly;
  Reassembly unit(kEntries, kStored);
  std::map<std::uint16_t, Model> model;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::uint16_t stream = op & 0x07;
    const bool end = (op & 0x08) != 0;
    const std::size_t length = std::min<std::size_t>(data[at + 1] + ((op & 0x30) << 4), size - at - 2);
    at += 2;
    if (op & 0x40) {
      unit.drop(stream);
      model.erase(stream);
      continue;
    }
    std::span<const std::uint8_t> piece(data + at, length);
    at += length;
    const auto outcome = unit.add(stream, op, piece, end);
    auto it = model.find(stream);
    if (it == model.end() && !end && model.size() >= kEntries) {
      check(outcome == Reassembly::Outcome::Full);
      continue;
    }
    Model& m = model[stream];
    m.data.insert(m.data.end(), piece.begin(), piece.begin() + std::min(piece.size(), kStored - m.data.size()));
    m.size += piece.size();
    if (!end) {
      check(outcome == Reassembly::Outcome::Partial);
    } else {
      check(outcome == Reassembly::Outcome::Complete);
      const auto& message = unit.message();
      check(message.stream == stream && message.ppid == op && message.size == m.size);
      check(std::equal(message.data.begin(), message.data.end(), m.data.begin(), m.data.end()));
      model.erase(stream);
    }
    check(unit.entries() == model.size() && unit.entries() <= kEntries);
    std::size_t stored = 0;
    for (auto& [s, entry] : model) stored += entry.data.size();
    check(unit.stored_bytes() == stored && stored <= kEntries * kStored);
  }
  return 0;
}
