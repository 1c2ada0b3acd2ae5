#pragma once
// A data channel announced by the remote peer.
//
// Handlers run on the stack's loop thread, never while the stack holds a lock of its
// own; they must not block. Registering a handler replaces the previous one.

#include "rtc/types.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace platform::rtc {

// One received message. `size` is the message's full length; a message longer than
// DataChannel::kMaxStoredMessage keeps only its first bytes in `data` (possibly none),
// so the receiver learns its size without the stack holding all of it.
struct Message {
  std::span<const std::uint8_t> data;
  std::size_t size = 0;
  bool binary = true;  // false for a string message (PPID 51 or 56)
  bool truncated() const { return size > data.size(); }
};

class DataChannel {
 public:
  static constexpr std::size_t kMaxStoredMessage = 65536;

  virtual ~DataChannel() = default;

  virtual const std::string& label() const = 0;
  virtual const std::string& protocol() const = 0;
  virtual std::uint16_t id() const = 0;
  virtual DataChannelState ready_state() const = 0;

  // Runs at once (on the calling thread) when the channel is already open.
  virtual void on_open(std::function<void()> handler) = 0;
  virtual void on_message(std::function<void(const Message&)> handler) = 0;
  virtual void on_error(std::function<void(const std::string& error)> handler) = 0;
  // Runs exactly once per channel: stream reset by the peer, association ended, or
  // peer connection closed.
  virtual void on_close(std::function<void()> handler) = 0;

  // Sends one binary message with the channel's own reliability. Never blocks: a
  // channel that is not open or a full send buffer is an error. Answers the number of
  // bytes sent. Callable from any thread.
  virtual Result<std::size_t> send(std::span<const std::uint8_t> data) = 0;
};

}  // namespace platform::rtc
