// ctest labels: tsan
// The SCTP transport against a scripted usrsctp peer in the same process, over an
// in-memory wire on the test's own loop.

#include "sctp_test_support.hpp"
#include "log/log.hpp"
#include "sctp_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace platform::rtc::detail {
namespace {

using namespace rtc_test;
using ::testing::ElementsAre;

// DCEP channel types: reliable ordered, partially reliable by retransmission count with the
// unordered bit 0x80 set, and partially reliable by time, ordered.
constexpr std::uint8_t kReliableOrdered = 0x00;
constexpr std::uint8_t kRexmitUnordered = 0x81;
constexpr std::uint8_t kTimedOrdered = 0x02;

struct Seen {
  Bytes data;
  // The message's full size, which can exceed data.size() when the transport kept only part of it.
  std::size_t size;
  bool binary;
};

// Wires a transport to a ScriptedPeer on one TestLoop: the transport's send_packet pushes onto
// to_peer, which delivers into peer->receive, and the peer's send_packet pushes onto to_server,
// which delivers into transport->receive_packet. Both links deliver from the loop later, never
// inside the sending call, so every exchange needs the loop to run.
class SctpTransportTest : public ::testing::Test {
 protected:
  void make(SctpParameters params = {}) {
    peer = ScriptedPeer::create(loop.context());
    SctpCallbacks callbacks;
    // runtime::busy() is checked on every packet the transport hands down; TearDown fails the test
    // if any came while it was true.
    callbacks.send_packet = [this](std::span<const std::uint8_t> packet) {
      // Where DTLS would run: never under usrsctp's lock.
      if (runtime::busy()) ++sent_under_lock;
      to_peer.push(packet);
    };
    callbacks.on_channel = [this](std::shared_ptr<DataChannel> channel) {
      // Holds every announced channel in arrival order and keeps each alive for the test.
      channels.push_back(channel);
      if (on_channel) on_channel(channel);
    };
    callbacks.on_closed = [this] {
      ++closed;
      if (on_closed) on_closed();
    };
    transport = SctpTransport::create(loop.context(), params, callbacks);
    to_peer.deliver = [this](std::span<const std::uint8_t> packet) { peer->receive(packet); };
    // Tests reset transport, so packets arriving afterwards are discarded rather than
    // dereferencing null.
    to_server.deliver = [this](std::span<const std::uint8_t> packet) {
      if (transport) transport->receive_packet(packet);
    };
    peer->send_packet = [this](std::span<const std::uint8_t> packet) { to_server.push(packet); };
  }

  // Starts both sides and waits until the peer reports the association up.
  void connect(SctpParameters params = {}) {
    make(params);
    transport->start();
    peer->start();
    ASSERT_TRUE(loop.run_until([&] { return peer->connected; }));
  }

  std::shared_ptr<DataChannel> open(std::uint16_t stream, std::uint8_t type = kRexmitUnordered,
                                    std::uint32_t reliability = 0, std::string_view label = "udp-test") {
    const std::size_t before = channels.size();
    EXPECT_TRUE(peer->open_channel(stream, type, reliability, label));
    EXPECT_TRUE(loop.run_until([&] { return channels.size() > before; }));
    // Null when no channel appeared within run_until's limit; the EXPECTs above have already
    // recorded the failure.
    return channels.size() > before ? channels.back() : nullptr;
  }

  // What the engine does: every message goes back as binary.
  static void echo(const std::shared_ptr<DataChannel>& channel) {
    // The handler holds the channel only weakly, so the channel does not keep itself alive through
    // its own handler.
    channel->on_message([weak = std::weak_ptr<DataChannel>(channel)](const Message& message) {
      if (auto c = weak.lock()) {
        EXPECT_TRUE(c->send(message.data));
      }
    });
  }

  void record(const std::shared_ptr<DataChannel>& channel) {
    channel->on_message([this](const Message& message) {
      seen.push_back({Bytes(message.data.begin(), message.data.end()), message.size, message.binary});
    });
  }

  void TearDown() override { EXPECT_EQ(sent_under_lock, 0) << "a packet went down under usrsctp's lock"; }

  // Counts across carried, which includes packets the wire dropped; from_packet lets a test count
  // only what was sent after a given point.
  std::size_t chunks_from_server(std::uint8_t type, std::size_t from_packet = 0) {
    std::size_t n = 0;
    for (std::size_t i = from_packet; i < to_peer.carried.size(); ++i) {
      for (auto& chunk : chunks_of(to_peer.carried[i])) n += chunk.type == type;
    }
    return n;
  }

  // Counts DATA chunks the transport sent on one stream, lost ones included.
  std::size_t data_from_server(std::uint16_t stream) {
    std::size_t n = 0;
    for (auto& packet : to_peer.carried) {
      for (auto& chunk : chunks_of(packet)) n += chunk.type == kDataChunk && chunk.stream == stream;
    }
    return n;
  }

  TestLoop loop;
  Link to_peer{loop.context()};
  Link to_server{loop.context()};
  std::shared_ptr<ScriptedPeer> peer;
  std::shared_ptr<SctpTransport> transport;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::function<void(const std::shared_ptr<DataChannel>&)> on_channel;
  std::function<void()> on_closed;
  std::vector<Seen> seen;
  int closed = 0;
  std::atomic<int> sent_under_lock{0};
};

TEST_F(SctpTransportTest, AnnouncedChannelIsOpenAcknowledgedAndEchoes) {
  connect();
  auto channel = open(0, kRexmitUnordered, 0, "udp-test");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->label(), "udp-test");
  EXPECT_EQ(channel->protocol(), "");
  EXPECT_EQ(channel->id(), 0);
  EXPECT_EQ(channel->ready_state(), DataChannelState::Open);
  int opened = 0;
  channel->on_open([&] { ++opened; });
  // A handler registered on a channel that is already open runs during the registration.
  EXPECT_EQ(opened, 1);  // already open: at once

  ASSERT_TRUE(loop.run_until([&] { return peer->count(0, ppid::kDcep) == 1; }));
  // The transport's answer to the open is a single 0x02 byte, the DCEP acknowledgement, sent
  // ordered.
  EXPECT_EQ(peer->received[0].data, Bytes{0x02});
  EXPECT_FALSE(peer->received[0].unordered);

  echo(channel);
  peer->send(0, ppid::kBinary, bytes("ping"), true);
  ASSERT_TRUE(loop.run_until([&] { return peer->count(0, ppid::kBinary) == 1; }));
  EXPECT_EQ(peer->received.back().data, bytes("ping"));
  // The echo leaves unordered because the channel was opened as type 0x81.
  EXPECT_TRUE(peer->received.back().unordered);
}

TEST_F(SctpTransportTest, LabelProtocolAndStreamComeFromTheRequest) {
  connect();
  peer->send(6, ppid::kDcep, dcep_open(kReliableOrdered, 0, "chat", "json"));
  ASSERT_TRUE(loop.run_until([&] { return channels.size() == 1; }));
  EXPECT_EQ(channels[0]->label(), "chat");
  EXPECT_EQ(channels[0]->protocol(), "json");
  // The channel id is the stream the open arrived on.
  EXPECT_EQ(channels[0]->id(), 6);
}

TEST_F(SctpTransportTest, FirstMessageRightBehindTheOpenReachesTheHandler) {
  connect();
  // Installing record() from on_channel is what lets the messages that follow the open at once
  // reach a handler.
  on_channel = [this](const std::shared_ptr<DataChannel>& channel) { record(channel); };
  // Sent together, before any acknowledgement, as browsers do.
  peer->open_channel(2, kRexmitUnordered, 0, "udp-test");
  peer->send(2, ppid::kString, bytes("first"));
  peer->send(2, ppid::kString, bytes("second"));
  ASSERT_TRUE(loop.run_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].data, bytes("first"));
  EXPECT_EQ(seen[1].data, bytes("second"));
}

TEST_F(SctpTransportTest, PayloadKinds) {
  connect();
  auto channel = open(0);
  record(channel);
  struct Case {
    std::uint32_t ppid;
    Bytes sent;
    Bytes delivered;
    bool binary;
  };
  const std::vector<Case> cases = {
      {ppid::kString, bytes("text"), bytes("text"), false},
      {ppid::kBinary, Bytes{0, 1, 2, 255}, Bytes{0, 1, 2, 255}, true},
      {ppid::kStringEmpty, Bytes{0}, {}, false},
      {ppid::kBinaryEmpty, Bytes{0}, {}, true},
  };
  for (auto& c : cases) peer->send(0, c.ppid, c.sent);
  peer->send(0, 52, bytes("deprecated partial string"));  // dropped
  peer->send(0, ppid::kBinary, bytes("last"));
  // Five messages are expected from six sends, since the PPID 52 message produces no delivery;
  // "last" shows delivery carried on after it.
  ASSERT_TRUE(loop.run_until([&] { return seen.size() == cases.size() + 1; }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].ppid);
    EXPECT_EQ(seen[i].data, cases[i].delivered);
    EXPECT_EQ(seen[i].size, cases[i].delivered.size());
    EXPECT_EQ(seen[i].binary, cases[i].binary);
  }
  EXPECT_EQ(seen.back().data, bytes("last"));
}

TEST_F(SctpTransportTest, EmptyMessageTravelsAsOnePaddingByte) {
  connect();
  auto channel = open(0);
  auto sent = channel->send({});
  ASSERT_TRUE(sent);
  // The value reported for an empty send is 0, the payload length, not the padding byte that goes
  // on the wire.
  EXPECT_EQ(*sent, 0u);
  ASSERT_TRUE(loop.run_until([&] { return peer->count(0, ppid::kBinaryEmpty) == 1; }));
  EXPECT_EQ(peer->received.back().data, Bytes{0});
}

TEST_F(SctpTransportTest, LargeMessagesBothWaysInPacketsThatFitADatagram) {
  connect();
  auto channel = open(0, kReliableOrdered);
  echo(channel);
  Bytes big(65536);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  peer->send(0, ppid::kBinary, big);
  ASSERT_TRUE(loop.run_until([&] { return peer->count(0, ppid::kBinary) == 1; }));
  EXPECT_EQ(peer->received.back().data, big);
  // Every packet handed down, in either part of the exchange, stays within 1163 bytes.
  for (auto& packet : to_peer.carried) EXPECT_LE(packet.size(), 1163u);
}

TEST_F(SctpTransportTest, OversizedMessageIsCountedButNotStored) {
  connect();
  auto channel = open(0, kReliableOrdered);
  record(channel);
  Bytes huge(300000);
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<std::uint8_t>(i);
  peer->send(0, ppid::kBinary, huge);
  peer->send(0, ppid::kBinary, bytes("after"));
  ASSERT_TRUE(loop.run_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].size, huge.size());
  // The stored data is capped at DataChannel::kMaxStoredMessage and, as the next check shows, is
  // the message's prefix.
  ASSERT_EQ(seen[0].data.size(), DataChannel::kMaxStoredMessage);
  EXPECT_TRUE(std::equal(seen[0].data.begin(), seen[0].data.end(), huge.begin()));
  // The oversized message does not disturb the one that follows it.
  EXPECT_EQ(seen[1].data, bytes("after"));
}

TEST_F(SctpTransportTest, SendHonoursThePeersMaximumMessageSize) {
  SctpParameters params;
  params.remote_max_message_size = 1000;
  connect(params);
  auto channel = open(0);
  // A message of exactly the peer's limit is accepted; one byte more is refused.
  EXPECT_TRUE(channel->send(Bytes(1000)));
  auto refused = channel->send(Bytes(1001));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "message of 1001 bytes exceeds the peer's limit of 1000 bytes");
}

TEST_F(SctpTransportTest, SendsUseTheChannelsOwnReliability) {
  connect();
  auto unreliable = open(0, kRexmitUnordered, 0);
  auto reliable = open(2, kReliableOrdered);
  auto timed = open(4, kTimedOrdered, 5000);
  ASSERT_TRUE(unreliable && reliable && timed);
  // The first data packet of each channel is lost on the wire.
  std::set<std::uint16_t> lost_once;
  std::map<std::uint16_t, std::uint32_t> lost_tsn;
  to_peer.drop = [&](std::span<const std::uint8_t> packet) {
    for (auto& chunk : chunks_of(packet)) {
      // Only the first binary DATA chunk of each stream is lost, and its TSN is remembered per
      // stream.
      if (chunk.type == kDataChunk && chunk.ppid == ppid::kBinary && lost_once.insert(chunk.stream).second) {
        lost_tsn[chunk.stream] = chunk.tsn;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(unreliable->send(bytes("gone")));
  ASSERT_TRUE(reliable->send(bytes("kept")));
  ASSERT_TRUE(timed->send(bytes("kept too")));
  // The reliable ones come through after a retransmission...
  ASSERT_TRUE(loop.run_until([&] { return peer->count(2, ppid::kBinary) == 1 && peer->count(4, ppid::kBinary) == 1; }));
  // ...the unreliable one is abandoned (FORWARD TSN) and never sent again.
  auto forward_tsn_seen = [&] {
    for (auto& packet : to_peer.carried) {
      for (auto& chunk : chunks_of(packet)) {
        if (chunk.type == kForwardTsnChunk) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(loop.run_until(forward_tsn_seen));
  EXPECT_EQ(peer->count(0, ppid::kBinary), 0u);
  std::size_t sends_of_lost = 0;
  for (auto& packet : to_peer.carried) {
    // Because carried includes dropped packets, exactly one DATA chunk with stream 0's lost TSN
    // means it was never retransmitted.
    for (auto& chunk : chunks_of(packet)) sends_of_lost += chunk.type == kDataChunk && chunk.tsn == lost_tsn[0];
  }
  EXPECT_EQ(sends_of_lost, 1u);
  // Ordering flags follow the channel.
  for (auto& packet : to_peer.carried) {
    for (auto& chunk : chunks_of(packet)) {
      if (chunk.type != kDataChunk || chunk.ppid != ppid::kBinary) continue;
      // The U bit is set exactly on stream 0, the one channel opened unordered.
      EXPECT_EQ((chunk.flags & kUnorderedFlag) != 0, chunk.stream == 0) << "stream " << chunk.stream;
    }
  }
}

// usrsctp's timers tick on this loop, the association's own. What they make for it goes
// down DTLS only once they have let go of usrsctp's lock, as a turn's output goes at the
// turn's end.
TEST_F(SctpTransportTest, TimersOnTheOwnLoopSendOnceTheirLockIsLetGo) {
  connect();
  record(open(0, kReliableOrdered));
  // Nothing answers this message: its SACK comes from the delayed-acknowledgement timer,
  // or from the turn that read it.
  const std::size_t before = to_peer.carried.size();
  peer->send(0, ppid::kBinary, bytes("no answer"));
  ASSERT_TRUE(loop.run_until([&] { return chunks_from_server(kSackChunk, before) > 0; }));

  // The echo's first transmission is lost, and nothing follows it: only the
  // retransmission timer brings it through.
  auto echoing = open(2, kReliableOrdered);
  echo(echoing);
  int transmissions = 0;
  to_peer.drop = [&](std::span<const std::uint8_t> packet) {
    for (auto& chunk : chunks_of(packet)) {
      // The drop callback sees every transmission, so transmissions counts all of them while only
      // the first returns true.
      if (chunk.type == kDataChunk && chunk.stream == 2 && chunk.ppid == ppid::kBinary) return transmissions++ == 0;
    }
    return false;
  };
  peer->send(2, ppid::kBinary, bytes("echo me"));
  ASSERT_TRUE(loop.run_until([&] { return peer->count(2, ppid::kBinary) == 1; }));
  // Two or more transmissions means the lost echo came through by retransmission.
  EXPECT_GE(transmissions, 2);
  EXPECT_EQ(sent_under_lock, 0);
}

TEST_F(SctpTransportTest, PeerResetClosesTheChannelOnceAndResetsOurSide) {
  connect();
  auto channel = open(0);
  int closes = 0;
  channel->on_close([&] { ++closes; });
  peer->reset({0});
  ASSERT_TRUE(loop.run_until([&] { return closes == 1; }));
  EXPECT_EQ(channel->ready_state(), DataChannelState::Closed);
  auto refused = channel->send(bytes("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "data channel is not open");
  // The peer sees our side of the stream reset as well (incoming for it).
  ASSERT_TRUE(loop.run_until([&] {
    for (auto& [flags, streams] : peer->resets) {
      // The transport's reset of its outgoing stream 0 shows up at the peer with the incoming-SSN
      // flag.
      if ((flags & SCTP_STREAM_RESET_INCOMING_SSN) && streams == std::vector<std::uint16_t>{0}) return true;
    }
    return false;
  }));
  // The stream can carry a new channel afterwards.
  auto again = open(0, kRexmitUnordered, 0, "again");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->label(), "again");
  transport->close();
  // Closing the transport afterwards does not fire the first channel's close handler again.
  EXPECT_EQ(closes, 1);
  // on_closed is not called for a close the transport itself was asked for.
  EXPECT_EQ(closed, 0);
}

TEST_F(SctpTransportTest, TenChannelsOpenAndCloseTogether) {
  connect();
  std::vector<int> closes(10);
  for (std::uint16_t i = 0; i < 10; ++i) {
    // Channels use the even streams 0 to 18.
    auto channel = open(static_cast<std::uint16_t>(2 * i));
    ASSERT_TRUE(channel);
    echo(channel);
    channel->on_close([&closes, i] { ++closes[i]; });
  }
  for (std::uint16_t i = 0; i < 10; ++i) peer->send(static_cast<std::uint16_t>(2 * i), ppid::kBinary, Bytes{1, 2});
  ASSERT_TRUE(loop.run_until([&] {
    for (std::uint16_t i = 0; i < 10; ++i) {
      if (peer->count(static_cast<std::uint16_t>(2 * i), ppid::kBinary) != 1) return false;
    }
    return true;
  }));
  std::vector<std::uint16_t> all;
  for (std::uint16_t i = 0; i < 10; ++i) all.push_back(static_cast<std::uint16_t>(2 * i));
  // Two requests in a row: the second waits for the first.
  peer->reset({all.begin(), all.begin() + 5});
  // Issued right after the first, while the first request may still be outstanding.
  peer->reset({all.begin() + 5, all.end()});
  ASSERT_TRUE(loop.run_until([&] { return std::count(closes.begin(), closes.end(), 1) == 10; }));
  // Every stream is reset from our side too.
  std::set<std::uint16_t> reset_back;
  ASSERT_TRUE(loop.run_until([&] {
    for (auto& [flags, streams] : peer->resets) {
      if (flags & SCTP_STREAM_RESET_INCOMING_SSN) reset_back.insert(streams.begin(), streams.end());
    }
    return reset_back.size() == 10;
  }));
  transport->close();
  // Every channel closed exactly once, the later transport close adding nothing.
  EXPECT_THAT(closes, ::testing::Each(1));
}

TEST_F(SctpTransportTest, PeerAbortEndsTheAssociationAndClosesEveryChannelOnce) {
  connect();
  int closes = 0;
  for (std::uint16_t s : {0, 2, 4}) open(s)->on_close([&] { ++closes; });
  peer->abort();
  // on_closed fires once when the peer aborts, and the test waits for it before checking the
  // channels.
  ASSERT_TRUE(loop.run_until([&] { return closed == 1; }));
  EXPECT_EQ(closes, 3);
  for (auto& c : channels) EXPECT_EQ(c->ready_state(), DataChannelState::Closed);
  transport->close();
  // A second close after the association has already ended changes no counters.
  transport->close();
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(closed, 1);
}

TEST_F(SctpTransportTest, PeerShutdownEndsTheAssociation) {
  connect();
  int closes = 0;
  open(0)->on_close([&] { ++closes; });
  peer->shutdown();
  ASSERT_TRUE(loop.run_until([&] { return closed == 1 && closes == 1; }));
}

TEST_F(SctpTransportTest, CloseAbortsClosesChannelsAndReportsNothingElse) {
  connect();
  auto channel = open(0);
  int closes = 0;
  channel->on_close([&] { ++closes; });
  transport->close();
  // The channel is closed inside close() itself, without the loop running.
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(channel->ready_state(), DataChannelState::Closed);
  EXPECT_FALSE(channel->send(bytes("x")));
  bool abort_sent = false;
  for (auto& packet : to_peer.carried) {
    for (auto& chunk : chunks_of(packet)) abort_sent |= chunk.type == kAbortChunk;
  }
  // The ABORT is already among the packets handed down when close() returns.
  EXPECT_TRUE(abort_sent);
  ASSERT_TRUE(loop.run_until([&] { return peer->lost; }));
  peer->send(0, ppid::kBinary, bytes("after close"));
  loop.settle();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(closed, 0);
  // Data arriving after the close creates no channel and fires no callback.
  EXPECT_EQ(channels.size(), 1u);
}

TEST_F(SctpTransportTest, CloseHandlerRegisteredAfterTheCloseStillRunsOnce) {
  connect();
  auto channel = open(0);
  transport->close();
  int closes = 0;
  channel->on_close([&] { ++closes; });
  channel->on_close([&] { ++closes; });
  // Two handlers registered after the close produce one call in total.
  EXPECT_EQ(closes, 1);
  int opened = 0;
  channel->on_open([&] { ++opened; });
  // An open handler registered after the close never runs.
  EXPECT_EQ(opened, 0);
}

TEST_F(SctpTransportTest, DroppingTheTransportClosesItsChannels) {
  connect();
  auto channel = open(0);
  int closes = 0;
  channel->on_close([&] { ++closes; });
  transport.reset();
  // Releasing the last reference closes the channels synchronously on this thread.
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(channel->send(bytes("x")));
}

TEST_F(SctpTransportTest, LastReferenceDroppedOnAnotherThreadClosesOnTheLoop) {
  connect();
  auto channel = open(0);
  std::thread::id closed_on;
  channel->on_close([&] { closed_on = std::this_thread::get_id(); });
  std::thread([t = std::move(transport)]() mutable { t.reset(); }).join();
  // The channel close is deferred to the loop, so nothing has run yet when the other thread's
  // release returns.
  EXPECT_EQ(closed_on, std::thread::id{});  // not on the dropping thread
  ASSERT_TRUE(loop.run_until([&] { return closed_on != std::thread::id{}; }));
  // The close ran on the test thread, which owns the loop.
  EXPECT_EQ(closed_on, std::this_thread::get_id());
  EXPECT_FALSE(channel->send(bytes("x")));
}

TEST_F(SctpTransportTest, HandlersMayCloseOrDropTheTransport) {
  connect();
  auto channel = open(0);
  channel->on_message([this](const Message&) { transport->close(); });
  peer->send(0, ppid::kBinary, bytes("close now"));
  peer->send(0, ppid::kBinary, bytes("never seen"));
  // The handler closes the transport on the first message; the test then only needs the channel to
  // end up closed.
  ASSERT_TRUE(loop.run_until([&] { return channel->ready_state() == DataChannelState::Closed; }));

  // The peer connection drops its last reference from inside the association's end.
  make();
  // The transport is released from inside its own on_closed callback.
  on_closed = [this] { transport.reset(); };
  transport->start();
  peer->start();
  ASSERT_TRUE(loop.run_until([&] { return peer->connected; }));
  auto second = open(0);
  int closes = 0;
  second->on_close([&] { ++closes; });
  peer->abort();
  // The association's end runs through to on_closed, which clears transport.
  ASSERT_TRUE(loop.run_until([&] { return !transport; }));
  EXPECT_EQ(closes, 1);
}

TEST_F(SctpTransportTest, SendsFromOtherThreadsArriveAndNeverBlock) {
  connect();
  auto channel = open(0, kReliableOrdered);
  std::vector<std::string> errors;
  channel->on_error([&](const std::string& e) { errors.push_back(e); });
  constexpr int kMessages = 200;
  std::atomic<int> accepted{0};
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (channel->send(Bytes(100, static_cast<std::uint8_t>(i)))) ++accepted;
    }
  });
  sender.join();
  // Sends from a thread other than the loop's are all accepted.
  EXPECT_EQ(accepted, kMessages);
  ASSERT_TRUE(loop.run_until([&] { return peer->count(0, ppid::kBinary) == kMessages; }));
  EXPECT_TRUE(errors.empty());

  // While the loop is not running, another thread fills the queue and is refused.
  std::string refusal;
  std::thread flooder([&] {
    for (int i = 0; i < 1000; ++i) {
      // At most 1000 sends of 64 KiB each; the thread stops at the first refusal, and join()
      // returning shows the sends did not block.
      auto sent = channel->send(Bytes(65536));
      if (!sent) {
        refusal = sent.error();
        return;
      }
    }
  });
  flooder.join();
  EXPECT_EQ(refusal, "send buffer is full");
}

TEST_F(SctpTransportTest, FullSendBufferOnTheLoopIsAnError) {
  connect();
  auto channel = open(0, kReliableOrdered);
  std::string refusal;
  // The same refusal comes when the buffer fills from the loop thread itself.
  for (int i = 0; i < 1000 && refusal.empty(); ++i) {
    auto sent = channel->send(Bytes(65536));
    if (!sent) refusal = sent.error();
  }
  EXPECT_EQ(refusal, "send buffer is full");
  // It drains once the loop runs again.
  ASSERT_TRUE(loop.run_until([&] { return peer->count(0, ppid::kBinary) >= 10; }));
  EXPECT_TRUE(channel->send(Bytes(100)));
}

TEST_F(SctpTransportTest, MalformedOrDuplicateRequestsAreIgnored) {
  connect();
  // Four bytes: type, channel type and a partial priority, with nothing after.
  peer->send(0, ppid::kDcep, Bytes{0x03, 0x81, 0, 0});         // too short
  peer->send(2, ppid::kDcep, dcep_open(0x05, 0, "bad type"));  // unknown channel type
  auto first = open(4, kRexmitUnordered, 0, "first");
  peer->send(4, ppid::kDcep, dcep_open(kRexmitUnordered, 0, "second"));  // stream in use
  peer->send(4, ppid::kBinary, bytes("still first"));
  record(first);
  ASSERT_TRUE(loop.run_until([&] { return seen.size() == 1; }));
  // None of the malformed, unknown-type or duplicate opens produced a channel.
  EXPECT_EQ(channels.size(), 1u);
  EXPECT_EQ(seen[0].data, bytes("still first"));
}

struct BudgetOpen {
  std::uint16_t stream;
  std::size_t label;     // bytes
  std::size_t protocol;  // bytes
  // Whether the test expects the transport to accept this open.
  bool admitted;
};

struct BudgetCase {
  const char* name;
  std::vector<BudgetOpen> opens;
};

std::vector<BudgetCase> budget_cases() {
  std::vector<BudgetCase> cases;
  BudgetCase many{"65 opens", {}};
  // Sixty-five opens with 8-byte labels on even streams, of which the first 64 are expected to be
  // admitted.
  for (std::uint16_t i = 0; i < 65; ++i) many.opens.push_back({static_cast<std::uint16_t>(2 * i), 8, 0, i < 64});
  // The budget is a bound on what is held, not a count of opens: one more after the 65th
  // is refused as well.
  many.opens.push_back({200, 1, 0, false});
  cases.push_back(many);
  // 60 × 1024 + 8 = 61448 bytes in all, both admitted.
  cases.push_back({"an open with a 60 KiB label", {{0, 60 * 1024, 0, true}, {2, 8, 0, true}}});
  cases.push_back({"opens past the byte budget",
                   {{0, 60 * 1024, 1024, true},
                    {2, 4096, 0, false},     // 61 KiB + 4 KiB > 64 KiB
                    {4, 1024, 2049, false},  // protocol bytes count too
                    {6, 3072, 0, true},      // exactly 64 KiB in all
                    {8, 1, 0, false},
                    {10, 0, 0, true},             // an empty label costs nothing
                    {12, 65535, 4000, false}}});  // longer than the stack reads
  return cases;
}

TEST_F(SctpTransportTest, ChannelOpensPastTheBudgetGetAResetAndTheRestKeepEchoing) {
  // Each case runs against a fresh connection; the fixture persists across cases, so channels is
  // cleared first.
  for (const auto& c : budget_cases()) {
    SCOPED_TRACE(c.name);
    channels.clear();
    platform::log::Capture capture;
    connect();
    std::size_t most_bytes = 0;
    std::size_t most_channels = 0;
    on_channel = [&](const std::shared_ptr<DataChannel>& channel) {
      echo(channel);
      // The peak held counts are sampled as each channel is announced and must never pass the
      // limits.
      most_bytes = std::max(most_bytes, transport->held().label_bytes);
      most_channels = std::max(most_channels, transport->held().channels);
    };
    std::size_t admitted = 0;
    std::set<std::uint16_t> refused;
    std::size_t held_bytes = 0;
    for (const auto& open : c.opens) {
      ASSERT_TRUE(peer->open_channel(open.stream, kRexmitUnordered, 0, std::string(open.label, 'l'),
                                     std::string(open.protocol, 'p')));
      if (open.admitted) {
        ++admitted;
        // The expected held bytes are the sum of label and protocol lengths over admitted opens
        // only.
        held_bytes += open.label + open.protocol;
      } else {
        refused.insert(open.stream);
      }
    }
    auto refusals_reset = [&] {
      std::set<std::uint16_t> reset;
      for (auto& [flags, streams] : peer->resets) {
        if (flags & SCTP_STREAM_RESET_INCOMING_SSN) reset.insert(streams.begin(), streams.end());
      }
      // Both sets are ordered, as std::includes requires: every refused stream must have been
      // reset back to the peer.
      return std::includes(reset.begin(), reset.end(), refused.begin(), refused.end());
    };
    ASSERT_TRUE(loop.run_until([&] { return channels.size() == admitted && refusals_reset(); }));
    loop.settle();
    EXPECT_EQ(channels.size(), admitted);
    EXPECT_EQ(transport->held().channels, admitted);
    EXPECT_EQ(transport->held().label_bytes, held_bytes);
    EXPECT_LE(most_bytes, kMaxChannelLabelBytes);
    EXPECT_LE(most_channels, kMaxChannels);
    for (auto& open : c.opens) {
      // Admitted opens get a DCEP acknowledgement; refused ones get none.
      EXPECT_EQ(peer->count(open.stream, ppid::kDcep), open.admitted ? 1u : 0u) << "stream " << open.stream;
    }
    // One warning for the association, however many opens it refused.
    std::size_t warnings = 0;
    for (auto& record : capture.records()) {
      warnings += record.level == platform::log::Level::Warn && record.message.starts_with("refused a data channel");
    }
    // Exactly one refusal warning, counted from the captured log, when anything was refused, and
    // none otherwise.
    EXPECT_EQ(warnings, refused.empty() ? 0u : 1u);

    // The admitted channels keep echoing; a refused stream carries nothing.
    for (auto& open : c.opens) peer->send(open.stream, ppid::kBinary, bytes("echo me"), true);
    ASSERT_TRUE(loop.run_until([&] {
      for (auto& open : c.opens) {
        if (open.admitted && peer->count(open.stream, ppid::kBinary) != 1) return false;
      }
      return true;
    }));
    for (auto& stream : refused) EXPECT_EQ(peer->count(stream, ppid::kBinary), 0u) << "stream " << stream;

    // A channel that closes gives its share back.
    const BudgetOpen& first = c.opens.front();
    peer->reset({first.stream});
    ASSERT_TRUE(loop.run_until([&] { return transport->held().channels == admitted - 1; }));
    EXPECT_EQ(transport->held().label_bytes, held_bytes - first.label - first.protocol);
    transport->close();
    // on_channel captures this iteration's locals, so it is cleared before they go.
    on_channel = nullptr;
  }
}

TEST_F(SctpTransportTest, DataOnAStreamWithoutAChannelIsDropped) {
  connect();
  auto channel = open(0, kReliableOrdered);
  record(channel);
  // 300000 bytes on stream 5, which has no channel, are dropped.
  peer->send(5, ppid::kBinary, Bytes(300000, 1));
  peer->send(5, ppid::kString, bytes("no channel here"));
  peer->send(0, ppid::kBinary, bytes("on the channel"));
  ASSERT_TRUE(loop.run_until([&] { return seen.size() == 1; }));
  // A channel opened on that stream afterwards sees only its own messages.
  auto later = open(5, kReliableOrdered, 0, "later");
  ASSERT_TRUE(later);
  record(later);
  peer->send(5, ppid::kBinary, bytes("mine"));
  ASSERT_TRUE(loop.run_until([&] { return seen.size() == 2; }));
  loop.settle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].data, bytes("on the channel"));
  // The channel opened later on stream 5 saw only its own message, with nothing left over from the
  // earlier data.
  EXPECT_EQ(seen[1].data, bytes("mine"));
}

TEST_F(SctpTransportTest, PacketsBeforeStartAreKept) {
  make();
  // The peer's INIT is delivered by settle() while the transport is not yet started.
  peer->start();  // its INIT reaches the transport before start()
  loop.settle();
  transport->start();
  ASSERT_TRUE(loop.run_until([&] { return peer->connected; }));
  // The transport answered the early INIT once started, as the INIT ACK chunks it sent show.
  EXPECT_GT(chunks_from_server(kInitAckChunk), 0u) << "the early INIT went unanswered";
}

}  // namespace
}  // namespace platform::rtc::detail
