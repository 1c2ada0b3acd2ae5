// Whatever an SCTP peer can make the association read, fed to the channel table, with
// the fuzzer playing the association's part: the budgets hold, a channel's close handler
// runs at most once, nothing reaches a channel that is not open, and what the table
// asks for fits what it holds.
//
// Input: records of
//   op (1 byte): bit 0 a notification, bit 1 the end of the record, bit 2 the
//     acknowledgement went out, bit 3 the resets went out (they do anyway past 1024), bits 4-7 the PPID (0-4: 50, 51,
//     53, 56, 57; 15: four more bytes; others as they are); op 0xff closes every channel
//   stream (2 bytes), [PPID (4 bytes)], length (2 bytes), then that many bytes;
// at most 512 records.
#include "channel_table.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace {

using namespace platform::rtc::detail;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint32_t take(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | (at_ < size_ ? data_[at_++] : 0);
    return value;
  }
  std::span<const std::uint8_t> span(std::size_t length) {
    length = std::min(length, size_ - at_);
    std::span<const std::uint8_t> out(data_ + at_, length);
    at_ += length;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::log::Options options;
  options.filter = platform::log::Filter();  // nothing written
  (void)platform::log::install(std::move(options));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint32_t kPpids[] = {ppid::kDcep, ppid::kString, ppid::kBinary, ppid::kStringEmpty,
                                             ppid::kBinaryEmpty};
  ChannelTable table;
  std::map<std::uint16_t, std::shared_ptr<DataChannelImpl>> held;  // what the table should hold
  std::size_t label_bytes = 0;                                     // of those
  std::vector<std::uint16_t> closed;                               // streams whose close handler just ran
  std::vector<std::shared_ptr<int>> close_counts;
  auto forget = [&](std::uint16_t stream) {
    auto it = held.find(stream);
    if (it == held.end()) return;
    label_bytes -= it->second->label().size() + it->second->protocol().size();
    held.erase(it);
  };
  Reader in(data, size);
  // Enough reads for every budget to fill (64 opens and more), few enough for the runs to be
  // many.
  for (int reads = 0; reads < 512 && in.more(); ++reads) {
    const std::uint8_t op = static_cast<std::uint8_t>(in.take(1));
    if (op == 0xff) {
      table.close_all();
      held.clear();
      label_bytes = 0;
      closed.clear();
      continue;
    }
    SctpRead read;
    read.notification = (op & 0x01) != 0;
    read.end_of_record = (op & 0x02) != 0;
    read.stream = static_cast<std::uint16_t>(in.take(2));
    const std::uint8_t selector = op >> 4;
    read.ppid = selector < 5 ? kPpids[selector] : selector == 15 ? in.take(4) : selector;
    read.data = in.span(in.take(2));

    auto reply = table.receive(read);

    if (reply.ack) {
      check(held.count(reply.ack->stream) == 0);
      check(table.channels() < kMaxChannels);
      const std::size_t bytes = reply.ack->open.label.size() + reply.ack->open.protocol.size();
      check(table.label_bytes() + bytes <= kMaxChannelLabelBytes);
      if (op & 0x04) {
        const std::uint16_t stream = reply.ack->stream;
        auto channel = table.add(std::move(*reply.ack), {});
        channel->on_message([weak = std::weak_ptr<DataChannelImpl>(channel)](const platform::rtc::Message& m) {
          auto c = weak.lock();
          check(c && c->ready_state() == platform::rtc::DataChannelState::Open);
          check(m.data.size() <= m.size && m.data.size() <= platform::rtc::DataChannel::kMaxStoredMessage);
        });
        auto count = std::make_shared<int>(0);
        close_counts.push_back(count);
        channel->on_close([count, stream, &closed] {
          check(++*count == 1);
          closed.push_back(stream);
        });
        held[stream] = channel;
        label_bytes += bytes;
      }
    }
    for (auto& channel : reply.closing) {
      // Our side of its stream is reset before its close handler runs.
      const auto wanted = table.resets_wanted();
      check(reply.reset && std::find(wanted.begin(), wanted.end(), channel->id()) != wanted.end());
      auto it = held.find(channel->id());
      check(it != held.end() && it->second == channel);
      check(channel->ready_state() == platform::rtc::DataChannelState::Closing);
      channel->close_now();
    }
    // Closed by the peer's reset above, or by the table itself (no room to reassemble).
    for (std::uint16_t stream : closed) forget(stream);
    closed.clear();
    // usrsctp takes the resets, or has one in flight and keeps the rest waiting; it knows
    // 1024 streams, so no more than that many can wait.
    if ((op & 0x08) || table.resets_wanted().size() > 1024) table.resets_sent();

    check(table.channels() == held.size() && table.channels() <= kMaxChannels);
    check(table.label_bytes() == label_bytes && label_bytes <= kMaxChannelLabelBytes);
    check(table.reassembly().entries() <= kMaxChannels);
    check(table.reassembly().stored_bytes() <= kMaxChannels * platform::rtc::DataChannel::kMaxStoredMessage);
  }
  table.close_all();
  for (auto& count : close_counts) check(*count <= 1);
  return 0;
}
