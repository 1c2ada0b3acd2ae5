#pragma once
// The data plane: admission of the data channels a browser opens, and the echo of the
// test packets received on them.

#include "engine/client_lines.hpp"
#include "log/repeats.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/peer_connection.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace engine {

// Most data channels of one peer connection admitted at the same time.
inline constexpr std::uint64_t MAX_DATA_CHANNELS_PER_PEER = 10;
// Largest message that is answered; longer ones are dropped.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 65536;

// A counter shared between owners that change it without a lock.
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline SharedCounter make_shared_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// The lines a peer can make the engine write once per event, limited per peer connection
// and per channel so that one flooding peer neither fills the log nor silences another's;
// `client`, the channels' own lines, limited per client address.
struct PeerLines {
  platform::log::Repeats over_limit;
  ClientLines client;
  explicit PeerLines(ClientLines client_lines);
};
struct ChannelLines {
  platform::log::Repeats too_large;
  platform::log::Repeats echo_failed;
  platform::log::Repeats reply_failed;
  platform::log::Repeats channel_error;
  ChannelLines();
};

// The rest of an admitted channel's set-up: registers the message and open handlers. It
// must run before the channel's first message is delivered.
struct SetupChannel {
  std::string label;
  std::shared_ptr<platform::rtc::DataChannel> channel;
  SharedCounter ping_counter;
  std::shared_ptr<ChannelLines> lines;
  ClientLines client;
  std::uint16_t id = 0;

  void operator()() &&;
};

// A channel the remote side announced. `channel_count` counts the connection's admitted,
// not yet closed channels; `lines` limits the connection's refusal lines. The set-up to
// run for an admitted channel; nothing for a refused one, which is left alone (no
// handler, not closed).
std::optional<SetupChannel> on_data_channel(const SharedCounter& channel_count, PeerLines& lines,
                                            std::shared_ptr<platform::rtc::DataChannel> channel);

// Answers one message: a valid test packet with the channel's count of valid packets in
// `s_rx`, anything else byte for byte; both as binary messages. It runs on the loop
// thread the stack placed the peer connection on, inside the delivery of the datagram
// that carried the message, and the echo's send goes down the same thread without a hop:
// nothing here may wait. Messages of peer connections on other loops are answered in
// parallel, so what it touches besides its own channel must be atomic.
void on_channel_message(platform::rtc::DataChannel& channel, std::atomic<std::uint64_t>& ping_counter,
                        ChannelLines& lines, const platform::rtc::Message& message);

// Makes `pc` hand every announced channel to on_data_channel and run its set-up at once;
// the channels' lines go to `client`.
void register_data_channel_handler(platform::rtc::PeerConnection& pc, SharedCounter channel_count, ClientLines client);

}  // namespace engine
