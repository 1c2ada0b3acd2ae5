#include "channel_table.hpp"

#include "rtc_log.hpp"

#include <usrsctp.h>  // the notifications' layout only: nothing here calls usrsctp

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform::rtc::detail {

ChannelTable::ChannelTable()
    : stream_in_use_warned_(rtc_log(), platform::log::Level::Warn),
      malformed_warned_(rtc_log(), platform::log::Level::Warn),
      remote_error_warned_(rtc_log(), platform::log::Level::Warn),
      reassembly_(kMaxChannels, DataChannel::kMaxStoredMessage) {}

ChannelTable::Reply ChannelTable::receive(const SctpRead& read) {
  if (!read.notification) return receive_data(read);
  // Only the first piece of a notification longer than the read buffer is looked at.
  Reply reply;
  if (!notification_continues_) reply = receive_notification(read.data);
  notification_continues_ = !read.end_of_record;
  return reply;
}

ChannelTable::Reply ChannelTable::receive_data(const SctpRead& read) {
  const std::uint16_t stream = read.stream;
  // Only channel requests may arrive on a stream without a channel; anything else is
  // dropped before a byte of it is kept.
  if (read.ppid != ppid::kDcep && !open_channel(stream)) {
    reassembly_.drop(stream);
    rtc_log().trace("dropped a message on stream {} without an open data channel", stream);
    return {};
  }
  switch (reassembly_.add(stream, read.ppid, read.data, read.end_of_record)) {
    case Reassembly::Outcome::Partial: return {};
    case Reassembly::Outcome::Full: {
      // Reached only by channel requests in pieces on streams without a channel, since
      // the bound equals the channel budget. A message whose start is lost must not reach
      // the channel as a whole one, so the stream goes.
      rtc_log().debug("no room to reassemble a message on stream {}: closing its channel", stream);
      close_stream(stream);
      Reply reply;
      reply.reset = true;
      return reply;
    }
    case Reassembly::Outcome::Complete: {
      const Reassembly::Message& message = reassembly_.message();
      return deliver(message.stream, message.ppid, message.data, message.size);
    }
  }
  return {};
}

DataChannelImpl* ChannelTable::open_channel(std::uint16_t stream) const {
  auto it = channels_.find(stream);
  if (it == channels_.end() || it->second->ready_state() != DataChannelState::Open) return nullptr;
  return it->second.get();
}

// RFC 8831 6.6: strings (51) and binary (53); the empty forms (56, 57) carry one byte
// that is not part of the message.
ChannelTable::Reply ChannelTable::deliver(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data,
                                          std::size_t size) {
  if (ppid == ppid::kDcep) return handle_request(stream, data, size);
  auto it = channels_.find(stream);
  if (it == channels_.end() || it->second->ready_state() != DataChannelState::Open) {
    rtc_log().trace("dropped a message on stream {} without an open data channel", stream);
    return {};
  }
  Message message;
  switch (ppid) {
    case ppid::kString:
    case ppid::kBinary:
      message.data = data.first(std::min(data.size(), DataChannel::kMaxStoredMessage));
      message.size = size;
      break;
    case ppid::kStringEmpty:
    case ppid::kBinaryEmpty: break;
    default: rtc_log().debug("dropped a message with payload protocol {} on stream {}", ppid, stream); return {};
  }
  message.binary = ppid == ppid::kBinary || ppid == ppid::kBinaryEmpty;
  auto channel = it->second;  // the handler may close the association, which empties the map
  channel->deliver(message);
  return {};
}

ChannelTable::Reply ChannelTable::handle_request(std::uint16_t stream, std::span<const std::uint8_t> message,
                                                 std::size_t size) {
  if (message.empty() || message[0] == kDcepAck) return {};  // we never open channels ourselves
  if (channels_.count(stream) > 0) {
    stream_in_use_warned_("ignored a data channel request on stream {}, which is in use", stream);
    return {};
  }
  if (size > message.size()) {
    // Longer than any label and protocol the budget admits.
    return refuse(stream);
  }
  auto open = parse_dcep_open(message);
  if (!open) {
    malformed_warned_("ignored a malformed data channel request on stream {}", stream);
    return {};
  }
  const std::size_t label_bytes = open->label.size() + open->protocol.size();
  if (channels_.size() >= kMaxChannels || label_bytes_ + label_bytes > kMaxChannelLabelBytes) return refuse(stream);
  Reply reply;
  reply.ack = Admitted{stream, std::move(*open)};
  return reply;
}

std::shared_ptr<DataChannelImpl> ChannelTable::add(Admitted admitted, std::weak_ptr<ChannelCarrier> carrier) {
  const std::size_t label_bytes = admitted.open.label.size() + admitted.open.protocol.size();
  auto channel = std::make_shared<DataChannelImpl>(std::move(carrier), admitted.stream, std::move(admitted.open));
  channels_.emplace(admitted.stream, channel);
  label_bytes_ += label_bytes;
  return channel;
}

// An open past the association's budget: its stream is reset, which the peer sees as
// the channel closing (RFC 8832 6). Logged once per association; a peer may send
// thousands.
ChannelTable::Reply ChannelTable::refuse(std::uint16_t stream) {
  if (!budget_warned_) {
    budget_warned_ = true;
    rtc_log().warn(
        "refused a data channel on stream {}: the peer's channels would pass {} channels or {} bytes of labels "
        "and protocols (they hold {} and {}); further refusals on this association are not logged",
        stream, kMaxChannels, kMaxChannelLabelBytes, channels_.size(), label_bytes_);
  }
  want_reset(stream);
  Reply reply;
  reply.reset = true;
  return reply;
}

void ChannelTable::want_reset(std::uint16_t stream) {
  if (std::find(resets_wanted_.begin(), resets_wanted_.end(), stream) == resets_wanted_.end()) {
    resets_wanted_.push_back(stream);
  }
}

// Closes the stream's channel, if any, and resets the stream.
void ChannelTable::close_stream(std::uint16_t stream) {
  reassembly_.drop(stream);
  auto it = channels_.find(stream);
  if (it != channels_.end()) {
    auto channel = std::move(it->second);
    forget(it);
    channel->begin_close();
    channel->close_now();
  }
  want_reset(stream);
}

void ChannelTable::forget(ChannelMap::iterator it) {
  label_bytes_ -= it->second ? it->second->label().size() + it->second->protocol().size() : 0;
  channels_.erase(it);
}

ChannelTable::Reply ChannelTable::receive_notification(std::span<const std::uint8_t> piece) {
  Reply reply;
  sctp_notification notification{};
  if (piece.size() < sizeof notification.sn_header) return reply;
  std::memcpy(&notification, piece.data(), std::min(piece.size(), sizeof notification));
  switch (notification.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      switch (notification.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          reply.association = Reply::Association::Up;
          reply.outbound_streams = notification.sn_assoc_change.sac_outbound_streams;
          reply.inbound_streams = notification.sn_assoc_change.sac_inbound_streams;
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC: reply.association = Reply::Association::Ended; break;
        default: break;
      }
      break;
    case SCTP_SHUTDOWN_EVENT: reply.association = Reply::Association::Ended; break;
    case SCTP_STREAM_RESET_EVENT: return handle_stream_reset(piece);
    case SCTP_REMOTE_ERROR:
      remote_error_warned_("SCTP peer reported error {}", notification.sn_remote_error.sre_error);
      break;
    case SCTP_SEND_FAILED_EVENT:
      rtc_log().trace("SCTP message on stream {} abandoned", notification.sn_send_failed_event.ssfe_info.snd_sid);
      break;
    default: break;
  }
  return reply;
}

// RFC 8831 6.7: a channel closes by resetting its streams; the peer's reset of its
// outgoing side is answered with ours.
ChannelTable::Reply ChannelTable::handle_stream_reset(std::span<const std::uint8_t> piece) {
  Reply reply;
  reply.reset = true;
  sctp_stream_reset_event event{};
  if (piece.size() < sizeof event) return {};
  std::memcpy(&event, piece.data(), sizeof event);
  const std::size_t length = std::min<std::size_t>(event.strreset_length, piece.size());
  if (length < sizeof event) return {};
  std::vector<std::uint16_t> streams((length - sizeof event) / sizeof(std::uint16_t));
  if (!streams.empty()) {
    std::memcpy(streams.data(), piece.data() + sizeof event, streams.size() * sizeof(std::uint16_t));
  }
  if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) {
    return reply;  // our own reset finished or failed; one that waited for it may go now
  }
  // The peer closed these channels (no list: all of them).
  if (streams.empty()) {
    for (auto& [stream, channel] : channels_) streams.push_back(stream);
  }
  for (std::uint16_t stream : streams) {
    reassembly_.drop(stream);
    auto it = channels_.find(stream);
    if (it == channels_.end()) continue;
    it->second->begin_close();
    reply.closing.push_back(it->second);
    forget(it);
    resets_wanted_.push_back(stream);
  }
  return reply;
}

void ChannelTable::close_all() {
  auto channels = std::move(channels_);
  channels_.clear();
  label_bytes_ = 0;
  for (auto& [stream, channel] : channels) channel->begin_close();
  for (auto& [stream, channel] : channels) channel->close_now();
}

std::vector<std::shared_ptr<DataChannelImpl>> ChannelTable::release() {
  std::vector<std::shared_ptr<DataChannelImpl>> out;
  out.reserve(channels_.size());
  for (auto& [stream, channel] : channels_) out.push_back(std::move(channel));
  channels_.clear();
  label_bytes_ = 0;
  return out;
}

}  // namespace platform::rtc::detail
