#pragma once
// SCTP association over an established DTLS transport, with the data channels on it:
// the association itself (sctp_association.*: usrsctp, its threads) and the channel table
// it feeds (channel_table.*: the channels' rules).
//
// Threading: every call, and every callback, happens on the thread that iterates the
// GMainContext given at creation (the owner: one of the stack's loop threads). Deferred
// work is GLib sources attached to that context; usrsctp's timers may run on another
// loop, and what they produce for this association is handed to the owner.

#include "channel_table.hpp"
#include "rtc/data_channel.hpp"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace platform::rtc::detail {

struct SctpCallbacks {
  // One outgoing SCTP packet, to be written into DTLS as application data.
  std::function<void(std::span<const std::uint8_t>)> send_packet;
  // A channel the remote side opened (DATA_CHANNEL_OPEN received and acknowledged). Runs
  // before the channel's first message is delivered.
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  // The association ended: the peer's ABORT or SHUTDOWN, or lost. Runs at most once.
  std::function<void()> on_closed;
};

struct SctpParameters {
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;             // the offer's a=sctp-port
  std::size_t remote_max_message_size = 65536;  // the offer's a=max-message-size (0: no limit)
};

class SctpTransport {
 public:
  static std::shared_ptr<SctpTransport> create(GMainContext* loop, SctpParameters params, SctpCallbacks callbacks);
  virtual ~SctpTransport() = default;

  // Starts the association (after the DTLS handshake).
  virtual void start() = 0;
  // One decrypted SCTP packet from DTLS.
  virtual void receive_packet(std::span<const std::uint8_t> packet) = 0;
  // Ends the association at once (ABORT) and closes every channel; no callback but the
  // channels' close handlers runs afterwards. Idempotent.
  virtual void close() = 0;

  // What the peer's open channels hold: their number and the bytes of their labels and
  // protocols.
  struct Held {
    std::size_t channels = 0;
    std::size_t label_bytes = 0;
  };
  virtual Held held() const = 0;
};

// What the answer advertises as a=max-message-size.
inline constexpr std::size_t kLocalMaxMessageSize = 262144;

}  // namespace platform::rtc::detail
