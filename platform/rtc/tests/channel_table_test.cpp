// The channel table alone: what the association reads goes in, what it must send comes
// out, with no usrsctp in between.

#include "channel_table.hpp"
#include "log/log.hpp"
#include "sctp_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <usrsctp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace platform::rtc::detail {
namespace {

using rtc_test::Bytes;
using rtc_test::dcep_open;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Association = ChannelTable::Reply::Association;

// Channel type byte used for every well-formed request built here; the table reads it as an
// unordered channel, as the first test checks.
constexpr std::uint8_t kRexmitUnordered = 0x81;

// One read, holding its bytes (an SctpRead only points at them).
struct Piece {
  bool notification;
  std::uint16_t stream;
  std::uint32_t ppid;
  Bytes bytes;
  bool end;
  // The SctpRead points into this Piece's bytes, so the Piece must outlive the receive call; a
  // temporary passed straight to receive lives until the end of that full expression, which is
  // enough.
  operator SctpRead() const { return {notification, stream, ppid, bytes, end}; }
};

// end defaults to true, a read that completes its message; pass false for a piece with more of the
// same message to follow.
Piece data(std::uint16_t stream, std::uint32_t ppid, Bytes bytes, bool end = true) {
  return {false, stream, ppid, std::move(bytes), end};
}

// Builds a notification read, with stream and ppid left at zero.
Piece notification(Bytes bytes, bool end = true) { return {true, 0, 0, std::move(bytes), end}; }

// Lays out an sctp_stream_reset_event header followed by the stream numbers as 16-bit values, with
// strreset_length covering both; two streams give the header's size plus 4 bytes.
Bytes stream_reset_event(std::uint16_t flags, std::vector<std::uint16_t> streams) {
  Bytes out(sizeof(sctp_stream_reset_event) + streams.size() * sizeof(std::uint16_t));
  sctp_stream_reset_event event{};
  event.strreset_type = SCTP_STREAM_RESET_EVENT;
  event.strreset_flags = flags;
  event.strreset_length = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data(), &event, sizeof event);
  // An empty list skips the copy, since an empty vector's data() may be null and memcpy must not
  // get a null pointer.
  if (!streams.empty()) std::memcpy(out.data() + sizeof event, streams.data(), streams.size() * sizeof(std::uint16_t));
  return out;
}

// Stream counts default to zero; only the Up case sets them, since it is the only case whose
// counts are checked.
Bytes assoc_change(std::uint16_t state, std::uint16_t outbound = 0, std::uint16_t inbound = 0) {
  sctp_assoc_change change{};
  change.sac_type = SCTP_ASSOC_CHANGE;
  change.sac_length = sizeof change;
  change.sac_state = state;
  change.sac_outbound_streams = outbound;
  change.sac_inbound_streams = inbound;
  Bytes out(sizeof change);
  std::memcpy(out.data(), &change, sizeof change);
  return out;
}

// What a channel's message handler saw; size is the message's full length, which exceeds
// data.size() when the table counts bytes past what it keeps.
struct Delivered {
  std::uint16_t stream;
  Bytes data;
  std::size_t size;
  bool binary;
};

// A table and the association's part of it.
struct Side {
  // The association's part of an open, with the acknowledgement sent.
  std::shared_ptr<DataChannelImpl> open(std::uint16_t stream, std::string_view label = "udp-test",
                                        std::string_view protocol = {}) {
    // The table only proposes the acknowledgement; the channel exists once add() is called with
    // it, after the association would have sent the ack.
    auto reply = table.receive(data(stream, ppid::kDcep, dcep_open(kRexmitUnordered, 0, label, protocol)));
    // A refused request returns no channel, so callers assert on the result.
    if (!reply.ack) return nullptr;
    EXPECT_EQ(reply.ack->stream, stream);
    auto channel = table.add(std::move(*reply.ack), {});
    // Handlers record the stream each channel was opened on, so interleaved deliveries and closes
    // can be told apart.
    channel->on_message([this, stream](const Message& m) {
      delivered.push_back({stream, Bytes(m.data.begin(), m.data.end()), m.size, m.binary});
    });
    channel->on_close([this, stream] { closed.push_back(stream); });
    // Holding the shared_ptr keeps each channel reachable, so later steps can call begin_close on
    // it.
    channels.push_back(channel);
    return channel;
  }

  // Copies whatever range resets_wanted() returns into a vector so matchers can compare it, in the
  // table's order.
  std::vector<std::uint16_t> wanted() const {
    auto streams = table.resets_wanted();
    return {streams.begin(), streams.end()};
  }

  // Collects the log records written while this Side lives, matched against exact messages below.
  log::Capture capture;
  ChannelTable table;
  std::vector<std::shared_ptr<DataChannelImpl>> channels;
  std::vector<Delivered> delivered;
  std::vector<std::uint16_t> closed;
};

// Tests use Side's members directly; cases that need a fresh table build their own Side or
// ChannelTable.
class ChannelTableTest : public ::testing::Test, protected Side {};

TEST_F(ChannelTableTest, RequestIsAcknowledgedBeforeTheChannelExists) {
  auto reply = table.receive(data(3, ppid::kDcep, dcep_open(kRexmitUnordered, 0, "udp-test", "proto")));
  ASSERT_TRUE(reply.ack);
  EXPECT_EQ(reply.ack->stream, 3);
  EXPECT_EQ(reply.ack->open.label, "udp-test");
  EXPECT_EQ(reply.ack->open.protocol, "proto");
  EXPECT_TRUE(reply.ack->open.reliability.unordered);
  EXPECT_FALSE(reply.reset);
  EXPECT_EQ(table.channels(), 0u);  // an acknowledgement that could not be sent adds nothing

  // The same request again after a failed acknowledgement is answered again.
  reply = table.receive(data(3, ppid::kDcep, dcep_open(kRexmitUnordered, 0, "udp-test", "proto")));
  ASSERT_TRUE(reply.ack);
  // Adding the re-answered ack makes the channel: its id is the request's stream and it starts
  // Open.
  auto channel = table.add(std::move(*reply.ack), {});
  EXPECT_EQ(channel->id(), 3);
  EXPECT_EQ(channel->ready_state(), DataChannelState::Open);
  EXPECT_EQ(table.channels(), 1u);
  // label_bytes counts label plus protocol: 8 + 5 = 13 bytes here.
  EXPECT_EQ(table.label_bytes(), std::string("udp-testproto").size());
}

// Each case must leave the table as open(1) left it: no ack, no reset, nothing queued for reset,
// one channel.
TEST_F(ChannelTableTest, RequestsThatAreNotAnsweredAtAll) {
  ASSERT_TRUE(open(1));
  Bytes malformed = dcep_open(kRexmitUnordered, 0, "label");
  malformed.resize(malformed.size() - 1);  // the label is cut short
  // A channel type the table does not know is logged with the same message as a truncated request.
  Bytes unknown_type = dcep_open(0x05, 0, "label");
  const struct {
    const char* name;
    Piece read;
    const char* log;
  } cases[] = {
      {"on a stream in use", data(1, ppid::kDcep, dcep_open(kRexmitUnordered, 0, "again")),
       "ignored a data channel request on stream 1, which is in use"},
      {"malformed", data(2, ppid::kDcep, malformed), "ignored a malformed data channel request on stream 2"},
      {"unknown channel type", data(2, ppid::kDcep, unknown_type),
       "ignored a malformed data channel request on stream 2"},
      {"an acknowledgement (we open none)", data(2, ppid::kDcep, Bytes{kDcepAck}), nullptr},
      {"empty", data(2, ppid::kDcep, Bytes{}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so ElementsAre sees only that case's log line; cases with a null log skip
    // the check.
    capture.clear();
    auto reply = table.receive(c.read);
    EXPECT_FALSE(reply.ack);
    EXPECT_FALSE(reply.reset);
    EXPECT_THAT(wanted(), IsEmpty());
    EXPECT_EQ(table.channels(), 1u);
    if (c.log) {
      EXPECT_THAT(capture.messages(), ElementsAre(c.log));
    }
  }
}

TEST_F(ChannelTableTest, OpensPastEitherBudgetAreRefusedWithAResetAndOneWarning) {
  // A request is at most 64 KiB itself, so the label budget takes two channels to spend.
  const std::string half(32768, 'l');
  // 32768 + 32767 + one protocol byte is 65536, exactly the byte budget.
  const std::string rest(32767, 'l');
  struct Case {
    const char* name;
    std::function<void(Side&)> fill;  // up to the budget
    std::string label, protocol;      // of the request past it
    bool refused;
  };
  const Case cases[] = {
      {"the 64th channel fits",
       [](Side& t) {
         // Streams 0, 2, ..., 124 make 63 channels, so the request on stream 1001 is the 64th.
         for (std::uint16_t s = 0; s < 63; ++s) t.open(s * 2);
       },
       "a", "", false},
      {"the 65th does not",
       [](Side& t) {
         // 64 channels spend the count budget, so even an empty label on the 65th is refused.
         for (std::uint16_t s = 0; s < 64; ++s) t.open(s * 2);
       },
       "", "", true},
      {"labels and protocols of exactly 64 KiB fit", [&](Side& t) { t.open(0, half); }, rest, "p", false},
      {"one byte past them does not", [&](Side& t) { t.open(0, half), t.open(2, rest, "p"); }, "a", "", true},
      {"an empty label still fits when the bytes are spent", [&](Side& t) { t.open(0, half), t.open(2, rest, "p"); },
       "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Side so its budgets and log capture start fresh.
    Side t;
    c.fill(t);
    // A refused request leaves the count unchanged, and an accepted one adds nothing until add()
    // is called.
    const std::size_t before = t.table.channels();
    auto reply = t.table.receive(data(1001, ppid::kDcep, dcep_open(kRexmitUnordered, 0, c.label, c.protocol)));
    EXPECT_EQ(reply.ack.has_value(), !c.refused);
    EXPECT_EQ(reply.reset, c.refused);
    EXPECT_EQ(t.wanted(), c.refused ? std::vector<std::uint16_t>{1001} : std::vector<std::uint16_t>{});
    EXPECT_EQ(t.table.channels(), before);
    EXPECT_LE(t.table.label_bytes(), kMaxChannelLabelBytes);
    // Accepted cases stop here; the follow-up applies only once the table is refusing.
    if (!c.refused) continue;

    // Further refusals reset their streams too, without another warning; the same
    // stream is asked for once.
    t.table.receive(data(1003, ppid::kDcep, dcep_open(kRexmitUnordered, 0, "xx", "")));
    // Stream 1001 again is not queued twice: the list stays 1001, 1003.
    t.table.receive(data(1001, ppid::kDcep, dcep_open(kRexmitUnordered, 0, "xx", "")));
    EXPECT_THAT(t.wanted(), ElementsAre(1001, 1003));
    std::size_t warnings = 0;
    for (const auto& record : t.capture.records()) {
      if (record.level == log::Level::Warn && record.message.starts_with("refused a data channel on stream 1001"))
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
    // The first warning is the only record in the capture, so later refusals log nothing at all.
    EXPECT_EQ(t.capture.records().size(), 1u);
  }
}

TEST_F(ChannelTableTest, RequestLongerThanAnyBudgetIsRefusedWithoutBeingKept) {
  // An open with an empty label, sent without its end flag so the table keeps reassembling it.
  Bytes head = dcep_open(kRexmitUnordered, 0, "");
  EXPECT_FALSE(table.receive(data(5, ppid::kDcep, head, false)).reset);
  // kMaxStoredMessage bytes of padding; the stored bytes stay within that bound even as the
  // request grows.
  const Bytes filler(DataChannel::kMaxStoredMessage, 'x');
  EXPECT_FALSE(table.receive(data(5, ppid::kDcep, filler, false)).reset);
  EXPECT_LE(table.reassembly().stored_bytes(), DataChannel::kMaxStoredMessage);
  // The final byte takes the request past every budget: it is refused with a reset of stream 5 and
  // its stored bytes are released.
  auto reply = table.receive(data(5, ppid::kDcep, Bytes{'y'}, true));
  EXPECT_FALSE(reply.ack);
  EXPECT_TRUE(reply.reset);
  EXPECT_THAT(wanted(), ElementsAre(5));
  EXPECT_EQ(table.reassembly().stored_bytes(), 0u);
}

TEST_F(ChannelTableTest, PayloadKindsAndReassemblyBoundaries) {
  ASSERT_TRUE(open(1));
  ASSERT_TRUE(open(2));
  // Exactly the largest message kept, for the boundary cases.
  const Bytes most(DataChannel::kMaxStoredMessage, 'm');
  const struct {
    const char* name;
    std::vector<Piece> reads;
    std::vector<std::size_t> sizes;  // of what reaches the handler, in order
    std::size_t stored;              // of the last one
    bool binary;
  } cases[] = {
      {"binary whole", {data(1, ppid::kBinary, Bytes{1, 2, 3})}, {3}, 3, true},
      {"string whole", {data(1, ppid::kString, rtc_test::bytes("hi"))}, {2}, 2, false},
      {"empty binary: its one byte is not the message", {data(1, ppid::kBinaryEmpty, Bytes{0})}, {0}, 0, true},
      {"empty string", {data(1, ppid::kStringEmpty, Bytes{0})}, {0}, 0, false},
      {"unknown payload protocol", {data(1, 54, Bytes{1})}, {}, 0, true},
      {"in three pieces",
       {data(1, ppid::kBinary, Bytes{1}, false), data(1, ppid::kBinary, Bytes{2}, false),
        data(1, ppid::kBinary, Bytes{3})},
       {3},
       3,
       true},
      {"the most that is kept, whole", {data(1, ppid::kBinary, most)}, {most.size()}, most.size(), true},
      {"one byte past it, in pieces: counted, not kept",
       {data(1, ppid::kBinary, most, false), data(1, ppid::kBinary, Bytes{9})},
       {most.size() + 1},
       most.size(),
       true},
      {"pieces of two streams interleaved",
       {data(1, ppid::kBinary, Bytes{1}, false), data(2, ppid::kBinary, Bytes{7}, false),
        data(2, ppid::kBinary, Bytes{8}), data(1, ppid::kBinary, Bytes{2})},
       {2, 2},
       2,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // delivered is cleared per case but channels 1 and 2 stay open across cases, so the last
    // case's deliveries remain for the checks after the loop.
    delivered.clear();
    for (const auto& read : c.reads) {
      auto reply = table.receive(read);
      // Payload reads never produce an ack, a reset or a closing channel.
      EXPECT_FALSE(reply.ack || reply.reset || !reply.closing.empty());
    }
    std::vector<std::size_t> sizes;
    for (auto& d : delivered) sizes.push_back(d.size);
    EXPECT_EQ(sizes, c.sizes);
    // Cases that deliver nothing, such as the unknown payload protocol, have no stored size or
    // kind to check.
    if (delivered.empty()) continue;
    EXPECT_EQ(delivered.back().data.size(), c.stored);
    EXPECT_EQ(delivered.back().binary, c.binary);
    // Once delivered, no reassembly entry remains for either stream.
    EXPECT_EQ(table.reassembly().entries(), 0u);
  }
  // The interleaved pieces reached their own streams.
  ASSERT_EQ(delivered.size(), 2u);
  // Stream 2's message ended first, so it reached its handler first although stream 1 began
  // earlier.
  EXPECT_EQ(delivered[0].stream, 2);
  EXPECT_EQ(delivered[0].data, (Bytes{7, 8}));
  EXPECT_EQ(delivered[1].data, (Bytes{1, 2}));
}

TEST_F(ChannelTableTest, DataWithoutAnOpenChannelIsDroppedBeforeAByteIsKept) {
  ASSERT_TRUE(open(1));
  // Two bytes of an unfinished message on an open channel are kept while the rest is pending.
  table.receive(data(1, ppid::kBinary, Bytes{1, 2}, false));
  EXPECT_EQ(table.reassembly().stored_bytes(), 2u);
  // Each payload kind and the unknown 99 on stream 7, which has no channel: none of these 800
  // bytes may be stored.
  for (std::uint32_t ppid : {ppid::kBinary, ppid::kString, ppid::kBinaryEmpty, std::uint32_t{99}}) {
    table.receive(data(7, ppid, Bytes(100, 1), false));
    table.receive(data(7, ppid, Bytes(100, 1), true));
  }
  EXPECT_EQ(table.reassembly().stored_bytes(), 2u);
  EXPECT_THAT(delivered, IsEmpty());

  // A channel that closes mid-message takes its piece with it; the rest of the message,
  // arriving afterwards, is dropped as well.
  channels[0]->begin_close();
  // The ending piece for stream 1 finds no channel and is dropped; the two stored bytes went with
  // the close.
  table.receive(data(1, ppid::kBinary, Bytes{3}, true));
  EXPECT_EQ(table.reassembly().entries(), 0u);
  EXPECT_THAT(delivered, IsEmpty());
}

TEST_F(ChannelTableTest, ThePeersResetClosesItsChannelsAfterOursIsAskedFor) {
  for (std::uint16_t stream : {1, 2, 3}) ASSERT_TRUE(open(stream, "abc"));
  // Leaves a half-received message on stream 3, which the reset must discard.
  table.receive(data(3, ppid::kBinary, Bytes{1}, false));

  // An incoming reset of 3, 1 and 9: stream 9 has no channel, so only 3 and 1 close and are queued
  // for our reset, in the event's order.
  auto reply = table.receive(notification(stream_reset_event(SCTP_STREAM_RESET_INCOMING_SSN, {3, 1, 9})));
  EXPECT_TRUE(reply.reset);
  EXPECT_THAT(wanted(), ElementsAre(3, 1));
  ASSERT_EQ(reply.closing.size(), 2u);
  // Out of the table and no longer open, but their close handlers wait for the association.
  EXPECT_EQ(reply.closing[0]->ready_state(), DataChannelState::Closing);
  EXPECT_THAT(closed, IsEmpty());
  // Only stream 2 remains; its label "abc" accounts for the 3 label bytes.
  EXPECT_EQ(table.channels(), 1u);
  EXPECT_EQ(table.label_bytes(), 3u);
  EXPECT_EQ(table.reassembly().entries(), 0u);
  // close_now is what runs the close handlers; the table only moved the channels to Closing.
  for (auto& channel : reply.closing) channel->close_now();
  EXPECT_THAT(closed, ElementsAre(3, 1));
  table.resets_sent();

  // Our own reset came back (no incoming flag): only another attempt at what still waits.
  reply = table.receive(notification(stream_reset_event(SCTP_STREAM_RESET_OUTGOING_SSN, {2})));
  EXPECT_TRUE(reply.reset);
  EXPECT_TRUE(reply.closing.empty());
  EXPECT_EQ(table.channels(), 1u);

  // Too short to be an event: nothing.
  Bytes cut = stream_reset_event(SCTP_STREAM_RESET_INCOMING_SSN, {});
  cut.resize(cut.size() - 1);
  reply = table.receive(notification(cut));
  EXPECT_FALSE(reply.reset);

  // A reset that names no stream is one of every stream.
  ASSERT_TRUE(open(4));
  // Closes stream 2 and the new stream 4, and both join the wanted list.
  reply = table.receive(notification(stream_reset_event(SCTP_STREAM_RESET_INCOMING_SSN, {})));
  EXPECT_EQ(reply.closing.size(), 2u);
  EXPECT_THAT(wanted(), ElementsAre(2, 4));
  EXPECT_EQ(table.channels(), 0u);
  EXPECT_EQ(table.label_bytes(), 0u);
}

TEST_F(ChannelTableTest, NoRoomToReassembleClosesTheStreamsChannel) {
  ASSERT_TRUE(open(1));
  // Requests in pieces on streams without channels fill every place in progress.
  for (std::uint16_t stream = 100; stream < 100 + kMaxChannels; ++stream) {
    table.receive(data(stream, ppid::kDcep, Bytes{kDcepOpen}, false));
  }
  // Stream 1's first piece finds no free entry, so its channel closes and its stream is reset
  // rather than losing part of a message.
  auto reply = table.receive(data(1, ppid::kBinary, Bytes{1}, false));
  EXPECT_TRUE(reply.reset);
  EXPECT_THAT(closed, ElementsAre(1));  // closed at once: nothing of its message may arrive
  EXPECT_THAT(wanted(), ElementsAre(1));
  EXPECT_EQ(table.channels(), 0u);
  EXPECT_THAT(delivered, IsEmpty());
}

TEST_F(ChannelTableTest, AssociationNotifications) {
  // Only the header fields are set; the event type alone makes it Ended.
  const Bytes shutdown = [] {
    sctp_shutdown_event event{};
    event.sse_type = SCTP_SHUTDOWN_EVENT;
    event.sse_length = sizeof event;
    Bytes out(sizeof event);
    std::memcpy(out.data(), &event, sizeof event);
    return out;
  }();
  const struct {
    const char* name;
    Bytes notification;
    Association association;
  } cases[] = {
      {"up", assoc_change(SCTP_COMM_UP, 1024, 512), Association::Up},
      {"lost", assoc_change(SCTP_COMM_LOST), Association::Ended},
      {"shut down", assoc_change(SCTP_SHUTDOWN_COMP), Association::Ended},
      {"never started", assoc_change(SCTP_CANT_STR_ASSOC), Association::Ended},
      {"restarted", assoc_change(SCTP_RESTART), Association::Unchanged},
      {"the peer's SHUTDOWN", shutdown, Association::Ended},
      {"shorter than a header", Bytes{1}, Association::Unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table per case so each notification is the first read it sees.
    ChannelTable t;
    auto reply = t.receive(notification(c.notification));
    EXPECT_EQ(reply.association, c.association);
    // Stream counts are checked only for Up, the one case built with nonzero counts.
    if (c.association == Association::Up) {
      EXPECT_EQ(reply.outbound_streams, 1024);
      EXPECT_EQ(reply.inbound_streams, 512);
    }
  }

  // Only the first piece of a notification is read: the rest of it is no notification.
  Bytes up = assoc_change(SCTP_COMM_UP);
  // With end false, the first piece is still read as a whole notification.
  EXPECT_EQ(table.receive(notification(up, false)).association, Association::Up);
  // This read ends the unfinished notification, so its contents are not parsed and the state is
  // Unchanged.
  EXPECT_EQ(table.receive(notification(assoc_change(SCTP_COMM_LOST), true)).association, Association::Unchanged);
  // The previous read ended that notification, so this one is parsed and reports Ended.
  EXPECT_EQ(table.receive(notification(assoc_change(SCTP_COMM_LOST), true)).association, Association::Ended);
}

TEST_F(ChannelTableTest, ClosingAllRunsEveryHandlerOnceAfterEveryChannelLeftOpen) {
  for (std::uint16_t stream : {1, 2}) ASSERT_TRUE(open(stream));
  std::vector<DataChannelState> seen;
  // Replaces channel 1's recording handler with one that reads channel 2's state, showing both had
  // left Open before any close handler ran.
  channels[0]->on_close([&] { seen.push_back(channels[1]->ready_state()); });
  table.close_all();
  EXPECT_THAT(seen, ElementsAre(DataChannelState::Closing));
  // Stream 1 is absent because its recording handler was replaced.
  EXPECT_THAT(closed, ElementsAre(2));
  EXPECT_EQ(table.channels(), 0u);
  EXPECT_EQ(table.label_bytes(), 0u);
  // A second close_all finds no channels, so no handler runs again.
  table.close_all();
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace platform::rtc::detail
