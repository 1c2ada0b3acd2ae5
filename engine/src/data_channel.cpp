#include "engine/data_channel.hpp"

#include "engine/ping_message.hpp"
#include "engine_log.hpp"

#include <utility>
#include <vector>

namespace engine {

using detail::engine_log;
namespace rtc = platform::rtc;
using platform::log::Level;

PeerLines::PeerLines(ClientLines client_lines)
    : over_limit(engine_log(), Level::Error), client(std::move(client_lines)) {}

ChannelLines::ChannelLines()
    : too_large(engine_log(), Level::Warn),
      echo_failed(engine_log(), Level::Error),
      reply_failed(engine_log(), Level::Error),
      channel_error(engine_log(), Level::Warn) {}

std::optional<SetupChannel> on_data_channel(const SharedCounter& channel_count, PeerLines& lines,
                                            std::shared_ptr<rtc::DataChannel> channel) {
  std::string label = channel->label();
  const std::uint16_t id = channel->id();

  // Counting before comparing: announcements that race each other see each other.
  const std::uint64_t n = channel_count->fetch_add(1) + 1;
  if (n > MAX_DATA_CHANNELS_PER_PEER) {
    lines.over_limit("Data channel limit exceeded: {} > {}", n, MAX_DATA_CHANNELS_PER_PEER);
    channel_count->fetch_sub(1);
    return std::nullopt;
  }

  lines.client.info("New DataChannel: {} {} (total: {})", label, id, n);
  auto ping_counter = make_shared_counter();
  // Held by the channel's handlers: what is still counted is written when they go.
  auto channel_lines = std::make_shared<ChannelLines>();
  channel->on_close([count = channel_count] { count->fetch_sub(1); });
  channel->on_error(
      [lines = channel_lines](const std::string& error) { lines->channel_error("DataChannel error: {}", error); });
  return SetupChannel{std::move(label),         std::move(channel), std::move(ping_counter),
                      std::move(channel_lines), lines.client,       id};
}

void SetupChannel::operator()() && {
  auto& ch = *channel;
  // The handler holds the channel; the stack drops its handlers when the channel closes.
  ch.on_message([channel = channel, counter = std::move(ping_counter), lines = std::move(lines)](
                    const rtc::Message& message) { on_channel_message(*channel, *counter, *lines, message); });
  ch.on_open([label = std::move(label), id = id, client = std::move(client)] {
    client.info("DataChannel '{}'-'{}' open", label, id);
  });
  channel.reset();
}

void on_channel_message(rtc::DataChannel& channel, std::atomic<std::uint64_t>& ping_counter, ChannelLines& lines,
                        const rtc::Message& message) {
  if (message.size > MAX_MESSAGE_SIZE) {
    lines.too_large("Message too large: {} bytes, dropping", message.size);
    return;
  }
  auto ping = parse_ping_message(message.data);
  if (!ping) {
    if (auto sent = channel.send(message.data); !sent) lines.echo_failed("Failed to echo raw data: {}", sent.error());
    return;
  }
  // Counted before the reply is sent: a reply that cannot go out still counts.
  ping->s_rx = ping_counter.fetch_add(1) + 1;
  // One buffer per thread, reused: no allocation per message once it has grown.
  thread_local std::vector<std::uint8_t> reply;
  write_ping_reply(*ping, reply);
  if (auto sent = channel.send(reply); !sent) lines.reply_failed("Failed to send JSON response: {}", sent.error());
}

void register_data_channel_handler(rtc::PeerConnection& pc, SharedCounter channel_count, ClientLines client) {
  pc.on_data_channel([count = std::move(channel_count), lines = std::make_shared<PeerLines>(std::move(client))](
                         std::shared_ptr<rtc::DataChannel> channel) {
    if (auto setup = on_data_channel(count, *lines, std::move(channel))) std::move (*setup)();
  });
}

}  // namespace engine
