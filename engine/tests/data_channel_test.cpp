// ctest labels: tsan
// Admission of data channels and the echo of test packets, over the fake stack.
#include "engine/data_channel.hpp"

#include "engine_testing/fake_rtc.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::log::Capture;
using platform::log::Level;

// One peer connection from one address, with the lines of an engine of its own.
engine::ClientLines client_lines() { return {engine::make_client_line_group(), "10.0.0.1"}; }

// A fake peer connection with the data-channel handler registered against its own counter. Each
// announce runs the handler at once, so the count can be read straight after.
struct Peer {
  fake::PeerConnection pc{{}};
  engine::SharedCounter count = engine::make_shared_counter();
  Peer() { engine::register_data_channel_handler(pc, count, client_lines()); }
};

// True only if one record matches level, exact message and the server's target all at once.
bool logged(const Capture& capture, Level level, const std::string& message) {
  for (auto& r : capture.records()) {
    if (r.level == level && r.message == message && r.target == "webrtc_udp_test_server") return true;
  }
  return false;
}

// rfind(prefix, 0) == 0 tests whether a message starts with the prefix; level and target are
// ignored here.
int count_logged(const Capture& capture, const std::string& prefix) {
  int n = 0;
  for (auto& m : capture.messages()) n += m.rfind(prefix, 0) == 0;
  return n;
}

// A valid test packet of exactly `size` bytes.
std::string ping_of_size(std::size_t size) {
  std::string head = R"({"seq":1,"timestamp":2,"data":")";
  std::string tail = "\"}";
  // size must be at least 33, since the head is 31 bytes and the tail 2, or the subtraction wraps.
  // For example, 65536 gives 65503 'x' bytes.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Each peer connection admits ten channels. A refused one gets no handlers and stays open, its
// messages get no reply, and closing it leaves the count alone. Once an admitted channel closes,
// the next announcement fits again.
TEST(DataChannelAdmission, TenAdmittedEleventhRefusedUntilOneCloses) {
  Capture capture;
  Peer peer;
  std::vector<std::shared_ptr<fake::DataChannel>> admitted;
  for (std::uint16_t i = 0; i < 10; ++i) admitted.push_back(peer.pc.announce("udp-test", i * 2));
  EXPECT_EQ(peer.count->load(), 10u);
  EXPECT_TRUE(logged(capture, Level::Info, "New DataChannel: udp-test 0 (total: 1)"));
  EXPECT_TRUE(logged(capture, Level::Info, "New DataChannel: udp-test 18 (total: 10)"));
  EXPECT_EQ(count_logged(capture, "New DataChannel: "), 10);
  for (auto& ch : admitted) {
    EXPECT_TRUE(ch->has_message_handler());
    EXPECT_TRUE(ch->has_close_handler());
    EXPECT_TRUE(ch->has_error_handler());
  }

  auto refused = peer.pc.announce("extra", 20);
  // The refused announcement is reported as the eleventh before its count is undone.
  EXPECT_TRUE(logged(capture, Level::Error, "Data channel limit exceeded: 11 > 10"));
  EXPECT_EQ(peer.count->load(), 10u);
  EXPECT_FALSE(refused->has_message_handler());
  EXPECT_FALSE(refused->has_close_handler());
  EXPECT_FALSE(refused->has_error_handler());
  EXPECT_EQ(refused->ready_state(), platform::rtc::DataChannelState::Open);  // left open
  refused->deliver(R"({"seq":1,"timestamp":2})");
  EXPECT_TRUE(refused->sent().empty());
  refused->close();
  EXPECT_EQ(peer.count->load(), 10u);
  EXPECT_EQ(count_logged(capture, "New DataChannel: extra"), 0);

  admitted[3]->close();
  EXPECT_EQ(peer.count->load(), 9u);
  auto next = peer.pc.announce("later", 22);
  EXPECT_EQ(peer.count->load(), 10u);
  EXPECT_TRUE(next->has_message_handler());
}

// Twenty rounds of 24 announcements released together by a barrier. The admitted count must stay
// between 1 and 10 and equal the counter, showing that each refused increment is rolled back under
// contention.
TEST(DataChannelAdmission, RacingAnnouncementsNeverAdmitMoreThanTen) {
  for (int round = 0; round < 20; ++round) {
    Peer peer;
    constexpr int kThreads = 24;
    std::vector<std::shared_ptr<fake::DataChannel>> channels(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        channels[i] = peer.pc.announce("c", static_cast<std::uint16_t>(i));
      });
    }
    for (auto& t : threads) t.join();
    auto handled = std::count_if(channels.begin(), channels.end(), [](auto& c) { return c->has_message_handler(); });
    EXPECT_LE(handled, 10);
    EXPECT_GE(handled, 1);
    // Refused announcements undo their count; admitted ones stay counted.
    EXPECT_EQ(peer.count->load(), static_cast<std::uint64_t>(handled));
  }
}

// on_data_channel returns a setup step instead of finishing the work. The "open" line appears only
// when that step runs: at once if the channel is already Open, otherwise when it opens. Closing
// both channels brings the shared count back to zero.
TEST(DataChannelAdmission, OpenIsLoggedOnceWhenAlreadyOpenOrWhenItOpens) {
  Capture capture;
  engine::SharedCounter count = engine::make_shared_counter();
  engine::PeerLines lines(client_lines());
  auto open = std::make_shared<fake::DataChannel>("a", 1);
  auto setup = engine::on_data_channel(count, lines, open);
  ASSERT_TRUE(setup);
  EXPECT_EQ(count_logged(capture, "DataChannel 'a'-'1' open"), 0);  // only once the setup runs
  // The setup is invoked as an rvalue, so it is meant to run once.
  std::move (*setup)();
  EXPECT_TRUE(logged(capture, Level::Info, "DataChannel 'a'-'1' open"));

  auto connecting = std::make_shared<fake::DataChannel>("b", 3, platform::rtc::DataChannelState::Connecting);
  std::move (*engine::on_data_channel(count, lines, connecting))();
  EXPECT_EQ(count_logged(capture, "DataChannel 'b'-'3' open"), 0);
  connecting->open();
  EXPECT_EQ(count_logged(capture, "DataChannel 'b'-'3' open"), 1);
  EXPECT_EQ(count->load(), 2u);
  open->close();
  connecting->close();
  EXPECT_EQ(count->load(), 0u);
}

// A channel error is only logged at Warn; the channel stays counted and keeps echoing with s_rx
// starting at 1.
TEST(DataChannelAdmission, ErrorIsLoggedAndChangesNothing) {
  Capture capture;
  Peer peer;
  auto ch = peer.pc.announce("udp-test", 0);
  ch->report_error("stream reset failed");
  EXPECT_TRUE(logged(capture, Level::Warn, "DataChannel error: stream reset failed"));
  EXPECT_EQ(peer.count->load(), 1u);
  ch->deliver(R"({"seq":1,"timestamp":2})");
  EXPECT_EQ(ch->sent(), std::vector<std::string>{R"({"seq":1,"timestamp":2,"s_rx":1})"});
}

// A valid packet is an object with integer seq and timestamp, no duplicate members and nothing
// trailing. The reply puts the channel's own s_rx right after timestamp, replacing any client
// s_rx, keeps string data and drops null data. The two-element array form gets its reply in object
// form. Everything else is echoed byte for byte and leaves the counter unchanged.
TEST(EchoProtocol, CountsValidPacketsPerChannelAndEchoesEverythingElse) {
  Capture capture;
  Peer peer;
  auto ch = peer.pc.announce("udp-test", 0);
  ch->deliver(R"({"seq":7,"timestamp":250})");
  ch->deliver(R"({"seq":8,"timestamp":260,"s_rx":99,"data":"abc"})");
  ch->deliver(R"({"seq":9,"timestamp":250.0})");      // not a packet: echoed, not counted
  ch->deliver(R"({"seq":1,"seq":2,"timestamp":3})");  // duplicate member
  ch->deliver(R"({"seq":9,"timestamp":270} x)");      // trailing bytes
  ch->deliver("");                                    // empty: echoed empty
  // The second argument selects binary delivery, so false sends this as text.
  ch->deliver(R"([5,9])", false);                     // array form, sent as text
  ch->deliver(R"({"seq":10,"timestamp":280,"data":null})");
  EXPECT_EQ(ch->sent(), (std::vector<std::string>{
                            R"({"seq":7,"timestamp":250,"s_rx":1})",
                            R"({"seq":8,"timestamp":260,"s_rx":2,"data":"abc"})",
                            R"({"seq":9,"timestamp":250.0})",
                            R"({"seq":1,"seq":2,"timestamp":3})",
                            R"({"seq":9,"timestamp":270} x)",
                            "",
                            R"({"seq":5,"timestamp":9,"s_rx":3})",
                            R"({"seq":10,"timestamp":280,"s_rx":4})",
                        }));

  // A channel opened later starts again at 1; the first one goes on.
  auto second = peer.pc.announce("udp-test", 2);
  second->deliver(R"({"seq":1,"timestamp":1})");
  ch->deliver(R"({"seq":11,"timestamp":290})");
  EXPECT_EQ(second->sent(), std::vector<std::string>{R"({"seq":1,"timestamp":1,"s_rx":1})"});
  EXPECT_EQ(ch->sent().back(), R"({"seq":11,"timestamp":290,"s_rx":5})");
  // Nothing of this is logged.
  EXPECT_EQ(count_logged(capture, "Failed"), 0);
  EXPECT_EQ(count_logged(capture, "Message too large"), 0);
}

// The binary flag changes nothing: both kinds are parsed, and s_rx continues from 1 to 2 across
// them.
TEST(EchoProtocol, TextAndBinaryMessagesAreHandledAlike) {
  Peer peer;
  auto ch = peer.pc.announce("udp-test", 0);
  for (bool binary : {true, false}) {
    ch->deliver(R"({"seq":1,"timestamp":2})", binary);
    ch->deliver("hello", binary);
  }
  EXPECT_EQ(ch->sent(), (std::vector<std::string>{R"({"seq":1,"timestamp":2,"s_rx":1})", "hello",
                                                  R"({"seq":1,"timestamp":2,"s_rx":2})", "hello"}));
}

// 65536 bytes is the largest message handled. Anything longer is dropped with a Warn whether or
// not it is a valid packet, and does not advance s_rx.
TEST(EchoProtocol, MessagesOverTheLimitAreDropped) {
  Capture capture;
  Peer peer;
  auto ch = peer.pc.announce("udp-test", 0);
  auto largest = ping_of_size(65536);
  auto too_large = ping_of_size(65537);
  ch->deliver(largest);
  ch->deliver(too_large);
  ch->deliver(std::string(65537, 'z'));
  ch->deliver(std::string(65536, 'z'));
  auto sent = ch->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"seq":1,"timestamp":2,"s_rx":1,"data":")" + std::string(65536 - 33, 'x') + "\"}");
  EXPECT_EQ(sent[1], std::string(65536, 'z'));
  EXPECT_TRUE(logged(capture, Level::Warn, "Message too large: 65537 bytes, dropping"));
  EXPECT_EQ(count_logged(capture, "Message too large"), 2);
  // The dropped packet did not count.
  ch->deliver(R"({"seq":3,"timestamp":4})");
  EXPECT_EQ(ch->sent().back(), R"({"seq":3,"timestamp":4,"s_rx":2})");
}

// Reply and raw-echo failures log at Error with different texts. The valid packet was counted
// before the send failed.
TEST(EchoProtocol, FailedSendsAreLoggedAndStillCount) {
  Capture capture;
  Peer peer;
  auto ch = peer.pc.announce("udp-test", 0);
  ch->fail_sends("send buffer full");
  ch->deliver(R"({"seq":1,"timestamp":2})");
  ch->deliver("not a packet");
  EXPECT_TRUE(logged(capture, Level::Error, "Failed to send JSON response: send buffer full"));
  EXPECT_TRUE(logged(capture, Level::Error, "Failed to echo raw data: send buffer full"));

  // A reply to a channel that closed in the meantime fails the same way.
  std::atomic<std::uint64_t> counter{0};
  engine::ChannelLines lines;
  auto closed = std::make_shared<fake::DataChannel>("gone", 4);
  closed->close();
  std::string payload = R"({"seq":5,"timestamp":6})";
  // The message views payload's bytes without owning them, so payload must outlive each
  // on_channel_message call.
  platform::rtc::Message message{{reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()},
                                 payload.size()};
  engine::on_channel_message(*closed, counter, lines, message);
  EXPECT_TRUE(logged(capture, Level::Error, "Failed to send JSON response: data channel is not open"));
  EXPECT_EQ(counter.load(), 1u);

  auto ok = std::make_shared<fake::DataChannel>("again", 6);
  engine::on_channel_message(*ok, counter, lines, message);
  EXPECT_EQ(ok->sent(), std::vector<std::string>{R"({"seq":5,"timestamp":6,"s_rx":2})"});
}

// The count drops by one per channel closed; the repeated close leaves it at 1.
TEST(EchoProtocol, ClosingUncountsTheChannelOnce) {
  Peer peer;
  auto a = peer.pc.announce("a", 0);
  auto b = peer.pc.announce("b", 2);
  EXPECT_EQ(peer.count->load(), 2u);
  a->close();
  a->close();  // the stack reports a close once; a second call has nothing registered
  EXPECT_EQ(peer.count->load(), 1u);
  b->close();
  EXPECT_EQ(peer.count->load(), 0u);
}

}  // namespace
