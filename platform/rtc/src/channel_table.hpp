#pragma once
// The peer's data channels on one SCTP association: channel requests (RFC 8832), the
// budgets of channels and labels, the stream-to-channel map, stream resets (RFC 8831 6.7),
// reassembly and delivery of messages (RFC 8831 6.6).
//
// Owner loop only, and no usrsctp: the table takes what the association read from its
// socket and answers what the association must send, so it is tested and fuzzed alone.
// Handlers of the channels (and nothing else of ours) run inside its calls; they may close
// or drop the association, and the table touches none of its own iterators after one ran.

#include "data_channel_impl.hpp"
#include "dcep.hpp"
#include "log/repeats.hpp"
#include "reassembly.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::rtc::detail {

// The most one association keeps for the peer's channels; an open past either is
// answered with a reset of its stream instead of an acknowledgement.
inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::size_t kMaxChannelLabelBytes = 64 * 1024;

// One piece the association read from its socket: part of a user message, or of a
// notification (an sctp_notification as usrsctp lays it out).
struct SctpRead {
  bool notification = false;
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;  // host byte order
  std::span<const std::uint8_t> data;
  bool end_of_record = false;
};

class ChannelTable {
 public:
  // A channel request within the budgets: acknowledged on its stream before it is added.
  struct Admitted {
    std::uint16_t stream = 0;
    DcepOpen open;
  };

  // What the association does about one read, in this order.
  struct Reply {
    // Send DATA_CHANNEL_ACK on the stream (ordered and reliable, RFC 8832 6); when it
    // went out, add() the channel and announce it before anything else is read.
    std::optional<Admitted> ack;
    // Streams wait for an outgoing reset (resets_wanted()).
    bool reset = false;
    // Channels the peer closed, already out of the table: their close handlers run once
    // our side of their streams is reset.
    std::vector<std::shared_ptr<DataChannelImpl>> closing;
    enum class Association { Unchanged, Up, Ended };
    Association association = Association::Unchanged;
    std::uint16_t outbound_streams = 0;  // with Up
    std::uint16_t inbound_streams = 0;
  };

  ChannelTable();

  Reply receive(const SctpRead& read);

  // The channel of an acknowledged request, open, through `carrier`.
  std::shared_ptr<DataChannelImpl> add(Admitted admitted, std::weak_ptr<ChannelCarrier> carrier);

  // Our side of these streams is to be reset; resets_sent() once usrsctp took them (or
  // refused them for good).
  std::span<const std::uint16_t> resets_wanted() const { return resets_wanted_; }
  void resets_sent() { resets_wanted_.clear(); }

  // Every channel closes (the association ended): all of them leave Open first, then
  // each one's close handler runs.
  void close_all();
  // Every channel leaves the table unclosed, for close handlers run elsewhere.
  std::vector<std::shared_ptr<DataChannelImpl>> release();
  // What is being reassembled goes (the association is gone).
  void clear_reassembly() { reassembly_.clear(); }

  std::size_t channels() const { return channels_.size(); }
  std::size_t label_bytes() const { return label_bytes_; }
  const Reassembly& reassembly() const { return reassembly_; }

 private:
  using ChannelMap = std::map<std::uint16_t, std::shared_ptr<DataChannelImpl>>;

  Reply receive_data(const SctpRead& read);
  Reply receive_notification(std::span<const std::uint8_t> piece);
  DataChannelImpl* open_channel(std::uint16_t stream) const;
  Reply deliver(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data, std::size_t size);
  Reply handle_request(std::uint16_t stream, std::span<const std::uint8_t> message, std::size_t size);
  Reply refuse(std::uint16_t stream);
  void want_reset(std::uint16_t stream);
  void close_stream(std::uint16_t stream);
  void forget(ChannelMap::iterator it);
  Reply handle_stream_reset(std::span<const std::uint8_t> piece);

  ChannelMap channels_;
  std::size_t label_bytes_ = 0;  // of the channels in channels_
  bool budget_warned_ = false;
  // A peer can send these once per message.
  platform::log::Repeats stream_in_use_warned_;
  platform::log::Repeats malformed_warned_;
  platform::log::Repeats remote_error_warned_;
  bool notification_continues_ = false;
  Reassembly reassembly_;
  std::vector<std::uint16_t> resets_wanted_;
};

}  // namespace platform::rtc::detail
