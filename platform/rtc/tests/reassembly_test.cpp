/*
 * Tests the per-stream reassembly table: pieces are fed with add(stream, ppid, piece, end), each
 * call answers Partial, Complete or Full, and after Complete the finished message is read through
 * message(). The table is built with a bound on in-progress entries (4 here) and on stored bytes
 * (65536 here), and entries() and stored_bytes() are checked to fall back to zero once messages
 * complete, are dropped, or are cleared. A completed message reports its full size even when only
 * the first kStored bytes were kept.
 */
#include "reassembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace platform::rtc::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = Reassembly::Outcome;

constexpr std::size_t kStored = 65536;
constexpr std::size_t kEntries = 4;

Bytes pattern(std::size_t size, std::uint8_t salt = 0) {
  Bytes out(size);
  // The i / 251 term shifts the pattern so it does not repeat every 256 bytes, which lets a block
  // copied to the wrong offset show up in the comparison.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 251 + salt);
  return out;
}

struct Delivered {
  std::uint16_t stream;
  std::uint32_t ppid;
  Bytes data;
  // The full length of the message, which can exceed data.size() when the stored bytes were
  // capped.
  std::size_t size;
};

// Feeds `message` in pieces of at most `piece` bytes (at least one piece, so an empty
// message is one empty final piece); answers what came out at the end.
std::optional<Delivered> feed(Reassembly& r, std::uint16_t stream, const Bytes& message, std::size_t piece) {
  std::size_t at = 0;
  // A do-while so an empty message still makes one call, with n = 0 and end already true.
  do {
    const std::size_t n = std::min(piece, message.size() - at);
    const bool end = at + n == message.size();
    const Outcome outcome = r.add(stream, 53, std::span(message).subspan(at, n), end);
    at += n;
    if (end) {
      // The final piece must complete the message; otherwise the caller sees no delivery.
      if (outcome != Outcome::Complete) return std::nullopt;
      const auto& m = r.message();
      return Delivered{m.stream, m.ppid, Bytes(m.data.begin(), m.data.end()), m.size};
    }
    EXPECT_EQ(outcome, Outcome::Partial);
  } while (true);
}

TEST(Reassembly, SizesInOneOrManyPieces) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  // For example 65537 bytes in 1163-byte pieces is 57 pieces (56 × 1163 = 65128, then 409 bytes),
  // and 262144 bytes in 131072-byte pieces is two.
  const Case cases[] = {
      {0, 1},     {1, 1},        {1, 1000},       {65536, 65536}, {65536, 1163},
      {65536, 1}, {65537, 1163}, {65537, 131072}, {262144, 1163}, {262144, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in pieces of " << c.piece);
    Reassembly r(kEntries, kStored);
    const Bytes message = pattern(c.size);
    auto out = feed(r, 9, message, c.piece);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stream, 9);
    EXPECT_EQ(out->ppid, 53u);
    EXPECT_EQ(out->size, c.size);
    // Only the first kStored bytes survive: 262144 bytes come out as 65536 bytes of data with size
    // still 262144.
    const std::size_t kept = std::min(c.size, kStored);
    ASSERT_EQ(out->data.size(), kept);
    EXPECT_TRUE(std::equal(out->data.begin(), out->data.end(), message.begin()));
    // A completed message frees both its entry and its stored bytes.
    EXPECT_EQ(r.entries(), 0u);
    EXPECT_EQ(r.stored_bytes(), 0u);
  }
}

TEST(Reassembly, StoredBytesNeverPassTheBoundWhileAMessageGrows) {
  Reassembly r(kEntries, kStored);
  const Bytes piece = pattern(1163);
  std::size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(r.add(1, 53, piece, false), Outcome::Partial);
    most = std::max(most, r.stored_bytes());
  }
  // 56 pieces hold 65128 bytes and the 57th would reach 66291, so the peak equals the bound
  // exactly instead of passing it.
  EXPECT_EQ(most, kStored);
  ASSERT_EQ(r.add(1, 53, piece, true), Outcome::Complete);
  // 300 partial pieces plus the final one is 301 × 1163 = 350063 bytes counted, although at most
  // 65536 were kept.
  EXPECT_EQ(r.message().size, 301u * 1163u);
  EXPECT_EQ(r.stored_bytes(), 0u);
}

TEST(Reassembly, InterleavedStreamsStayApart) {
  Reassembly r(kEntries, kStored);
  const Bytes a = pattern(3000, 1);
  const Bytes b = pattern(2500, 2);
  auto piece = [](const Bytes& m, std::size_t at, std::size_t n) { return std::span(m).subspan(at, n); };
  EXPECT_EQ(r.add(0, 51, piece(a, 0, 1000), false), Outcome::Partial);
  EXPECT_EQ(r.add(2, 53, piece(b, 0, 1000), false), Outcome::Partial);
  EXPECT_EQ(r.add(0, 51, piece(a, 1000, 1000), false), Outcome::Partial);
  // Only streams 0 and 2 are in progress, one entry each, however many pieces they have had.
  EXPECT_EQ(r.entries(), 2u);
  // A whole message on a third stream passes between them.
  const Bytes whole = pattern(10, 3);
  ASSERT_EQ(r.add(4, 53, whole, true), Outcome::Complete);
  EXPECT_EQ(Bytes(r.message().data.begin(), r.message().data.end()), whole);
  ASSERT_EQ(r.add(2, 53, piece(b, 1000, 1500), true), Outcome::Complete);
  EXPECT_EQ(r.message().stream, 2);
  EXPECT_EQ(Bytes(r.message().data.begin(), r.message().data.end()), b);
  ASSERT_EQ(r.add(0, 51, piece(a, 2000, 1000), true), Outcome::Complete);
  EXPECT_EQ(r.message().stream, 0);
  // The ppid given with stream 0's pieces, 51, comes back rather than the 53 used elsewhere.
  EXPECT_EQ(r.message().ppid, 51u);
  EXPECT_EQ(Bytes(r.message().data.begin(), r.message().data.end()), a);
  EXPECT_EQ(r.entries(), 0u);
}

TEST(Reassembly, DroppedStreamStartsAfresh) {
  Reassembly r(kEntries, kStored);
  const Bytes old_start = pattern(4000, 7);
  ASSERT_EQ(r.add(3, 53, old_start, false), Outcome::Partial);
  EXPECT_EQ(r.stored_bytes(), 4000u);
  r.drop(3);  // the stream was reset mid-message
  EXPECT_EQ(r.entries(), 0u);
  EXPECT_EQ(r.stored_bytes(), 0u);
  const Bytes fresh = pattern(20, 8);
  ASSERT_EQ(r.add(3, 53, fresh, true), Outcome::Complete);
  EXPECT_EQ(r.message().size, 20u);
  // Only the fresh bytes come out; nothing of the 4000 dropped bytes is prepended.
  EXPECT_EQ(Bytes(r.message().data.begin(), r.message().data.end()), fresh);
  r.drop(3);  // nothing in progress: harmless
}

TEST(Reassembly, NewMessagesPastTheEntryBoundAreRefused) {
  Reassembly r(kEntries, kStored);
  const Bytes piece = pattern(100);
  for (std::uint16_t s = 0; s < kEntries; ++s) ASSERT_EQ(r.add(s, 53, piece, false), Outcome::Partial);
  // A new stream that would need a fifth entry is refused, and nothing of its piece is stored, as
  // the next two checks show.
  EXPECT_EQ(r.add(100, 53, piece, false), Outcome::Full);
  EXPECT_EQ(r.entries(), kEntries);
  EXPECT_EQ(r.stored_bytes(), kEntries * 100);
  // Streams already in progress go on, and whole messages still pass.
  EXPECT_EQ(r.add(0, 53, piece, false), Outcome::Partial);
  // A single-piece message on stream 100 still completes while the table is full.
  EXPECT_EQ(r.add(100, 53, piece, true), Outcome::Complete);
  ASSERT_EQ(r.add(1, 53, piece, true), Outcome::Complete);
  // Stream 1 had 100 bytes stored before this final 100.
  EXPECT_EQ(r.message().size, 200u);
  // Stream 1's completion freed an entry, so stream 100 can now start a message.
  EXPECT_EQ(r.add(100, 53, piece, false), Outcome::Partial);
  r.clear();
  EXPECT_EQ(r.entries(), 0u);
  EXPECT_EQ(r.stored_bytes(), 0u);
}

}  // namespace
}  // namespace platform::rtc::detail
