#pragma once
// Joins the pieces in which SCTP hands over a message, per stream, keeping at most the
// first `max_stored` bytes of each and at most `max_entries` messages in progress.
// Pure: no usrsctp, no GLib, so the fuzz build compiles it alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace platform::rtc::detail {

class Reassembly {
 public:
  enum class Outcome {
    Partial,   // kept; the message goes on
    Complete,  // `message()` holds it until the next call
    Full,      // a new message past max_entries: nothing kept
  };

  struct Message {
    std::uint16_t stream = 0;
    std::uint32_t ppid = 0;
    std::span<const std::uint8_t> data;  // the first max_stored bytes
    std::size_t size = 0;                // every byte of the message
  };

  Reassembly(std::size_t max_entries, std::size_t max_stored) : max_entries_(max_entries), max_stored_(max_stored) {}

  // One piece of a message on `stream`; `end` marks its last piece. The payload
  // identifier is the one of the piece that completes the message.
  Outcome add(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> piece, bool end);
  const Message& message() const { return message_; }

  // The stream was reset or its channel closed: whatever it had in progress goes.
  void drop(std::uint16_t stream);
  void clear();

  std::size_t entries() const { return partial_.size(); }
  // Bytes held for messages in progress.
  std::size_t stored_bytes() const { return stored_; }

 private:
  struct Partial {
    std::vector<std::uint8_t> data;
    std::size_t size = 0;
  };

  const std::size_t max_entries_;
  const std::size_t max_stored_;
  std::unordered_map<std::uint16_t, Partial> partial_;
  std::size_t stored_ = 0;
  std::vector<std::uint8_t> done_;  // the last completed message of several pieces
  Message message_;
};

}  // namespace platform::rtc::detail
