/*
 * Tests the STUN pieces: build_stun_response and is_stun_binding_request on raw bytes, then the
 * UDP responder, started by Responder and queried by Client. The responder tests check its answers
 * and exact log lines, and which datagrams are ignored without a word. They check that datagrams
 * over 1500 bytes are dropped without the receive-error pause, with their warnings thinned per
 * sender, and that a bind failure or unusable address text ends the responder with one warning.
 * They also check that stopping frees the port and that an IPv6 sender is logged but not answered.
 */
#include "engine_testing/stun_support.hpp"

#include "log/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace stun_test;

// Counts messages equal to the text exactly, not by prefix.
int count_of(const platform::log::Capture& capture, const std::string& message) {
  int n = 0;
  for (const auto& m : capture.messages()) n += m == message;
  return n;
}

TEST(StunCodec, ResponseCarriesTransactionIdAndXoredSender) {
  const Bytes req = request(0x40);
  const auto r = engine::build_stun_response(req, {192, 168, 1, 20}, 50000);
  const Bytes expected = {
      0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D,
      0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE2, 0x42,  // 50000 ^ 0x2112
      0xE1, 0xBA, 0xA5, 0x56};                                                             // 192.168.1.20 ^ cookie
  EXPECT_EQ(Bytes(r.begin(), r.end()), expected);
}

TEST(StunCodec, WhichDatagramsAreRequests) {
  EXPECT_TRUE(engine::is_stun_binding_request(request(1)));
  // 1500 bytes, the largest size the responder answers, still counts as a request.
  EXPECT_TRUE(engine::is_stun_binding_request(request(1, 1500)));
  Bytes wrong_length = request(1, 28);
  wrong_length[3] = 0x40;  // the length field is not examined
  EXPECT_TRUE(engine::is_stun_binding_request(wrong_length));
  // Nineteen bytes, one short of the 20-byte header, are rejected, as is an empty datagram.
  EXPECT_FALSE(engine::is_stun_binding_request(request(1, 19)));
  EXPECT_FALSE(engine::is_stun_binding_request(request(1, 0)));
  EXPECT_FALSE(engine::is_stun_binding_request(request(1, 20, 0x0001, 0x12345678)));  // RFC 3489 style
  EXPECT_FALSE(engine::is_stun_binding_request(request(1, 20, 0x0011)));              // Binding Indication
  EXPECT_FALSE(engine::is_stun_binding_request(request(1, 20, 0x0101)));              // Binding Success Response
  EXPECT_FALSE(engine::is_stun_binding_request(request(1, 20, 0x0101 ^ 0x0100 ^ 0x0200)));
}

TEST(StunServer, AnswersBindingRequestWithSenderAddress) {
  platform::log::Capture capture;
  const auto server = loopback_server();
  Responder responder(text(server));
  Client client(server);

  // Length field that disagrees with the datagram, and attributes: answered all the same.
  Bytes req = request(7, 36);
  req[3] = 0x10;
  req[20] = 0x80;  // FINGERPRINT
  req[21] = 0x28;
  client.send(req);
  const Bytes r = client.receive();
  // Attributes in the request do not grow the answer, which is still 32 bytes.
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(transaction_id(r), transaction_id(req));
  const auto local = client.local();
  const auto v4 = local.address().to_v4().to_bytes();
  const auto expected = engine::build_stun_response(req, v4, local.port());
  EXPECT_EQ(r, Bytes(expected.begin(), expected.end()));
  // Undoing the XOR by hand: the port XORed with 0x2112 gives the client's port, and the first and
  // last address bytes XORed with 0x21 and 0x42 give 127 and 1.
  const std::uint16_t port = ((r[26] << 8) | r[27]) ^ 0x2112;
  EXPECT_EQ(port, local.port());
  EXPECT_EQ(r[28] ^ 0x21, 127);
  EXPECT_EQ(r[31] ^ 0x42, 1);

  responder.stop();
  const auto who = text(local);
  // One line each for the start, the request and the answer, in that order, each naming the sender
  // as host:port.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"STUN server listening on " + text(server), "STUN Binding Request from " + who,
                                      "STUN response sent to " + who}));
}

TEST(StunServer, PortTextAsTheConfigurationAcceptsIt) {
  // A port written with a plus sign or a leading zero is accepted, and the listening line repeats
  // the text as given.
  for (const std::string prefix : {"+", "0"}) {
    platform::log::Capture capture;
    const auto server = loopback_server();
    const std::string address = "127.0.0.1:" + prefix + std::to_string(server.port());
    Responder responder(address);
    Client client(server);
    const Bytes req = request(1);
    client.send(req);
    EXPECT_EQ(transaction_id(client.receive()), transaction_id(req)) << address;
    responder.stop();
    EXPECT_EQ(capture.messages().front(), "STUN server listening on " + address);
  }
}

TEST(StunServer, IgnoresWhatIsNoBindingRequestSilently) {
  platform::log::Capture capture;
  const auto server = loopback_server();
  Responder responder(text(server));
  Client client(server);

  // Too short, a different cookie, an indication, a success response and an empty datagram: none
  // is answered and none is logged.
  client.send(request(1, 19));
  client.send(request(2, 20, 0x0001, 0x12345678));
  client.send(request(3, 20, 0x0011));
  client.send(request(4, 20, 0x0101));
  client.send({});
  const Bytes valid = request(5);
  client.send(valid);
  // Datagrams are handled in order: the first answer is the valid request's.
  EXPECT_EQ(transaction_id(client.receive()), transaction_id(valid));
  responder.stop();
  // Only the valid request adds lines, so the three are the listening line and the pair for that
  // request.
  EXPECT_EQ(capture.messages().size(), 3u);  // listening, request, response sent
}

// An oversized datagram is dropped without the receive-error pause: one sender's flood
// of them must not keep a legitimate client waiting (with the pause each cost 100 ms).
TEST(StunServer, OversizedDatagramsAreDroppedWithoutAPauseAndToldOnceASecond) {
  platform::log::Capture capture;
  const auto server = loopback_server();
  Responder responder(text(server));
  Client client(server);

  // 1501 bytes is one past the limit, while 1500 is still answered.
  const Bytes big = request(1, 1501);  // a valid header: only the size refuses it
  const Bytes full = request(2, 1500);
  client.send(big);
  client.send(full);
  EXPECT_EQ(transaction_id(client.receive()), transaction_id(full));
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    const Bytes after = request(static_cast<std::uint8_t>(3 + i));
    client.send(big);
    client.send(after);
    // Each round pairs a dropped datagram with a request that must be answered, so any pause per
    // drop would show in the elapsed time.
    ASSERT_EQ(transaction_id(client.receive()), transaction_id(after)) << "round " << i;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // Paused, the rounds would take kRounds x 100 ms at least.
  EXPECT_LT(took, kRounds * engine::STUN_ERROR_PAUSE / 2);
  responder.stop();

  std::vector<std::string> warnings;
  for (const auto& r : capture.records()) {
    EXPECT_NE(r.level, platform::log::Level::Error) << r.message;
    if (r.level == platform::log::Level::Warn) warnings.push_back(r.message);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  // The first three as they are, then at most one a second and what was left at the stop.
  ASSERT_GE(warnings.size(), 3u);
  // At most one summary per elapsed whole second beyond the three verbatim lines, plus two of
  // slack.
  EXPECT_LE(warnings.size(), 3 + static_cast<std::size_t>(seconds) + 2);
  const std::string line = "STUN server dropped a datagram of 1501 bytes from " + text(client.local()) +
                           ": longer than 1500";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(warnings[i], line);
  std::uint64_t told = 3;
  const std::string summary = line + " (... ";
  for (std::size_t i = 3; i < warnings.size(); ++i) {
    ASSERT_EQ(warnings[i].rfind(summary, 0), 0u) << warnings[i];
    // stoull reads the number right after "(... " and stops at the next non-digit, so each summary
    // adds the count it reports.
    told += std::stoull(warnings[i].substr(summary.size()));
  }
  EXPECT_EQ(told, static_cast<std::uint64_t>(kRounds) + 1);  // every oversized datagram
}

// The lines of one sender's flood leave another sender's first lines as they are.
TEST(StunServer, AnotherSendersOversizedDatagramIsToldDuringAFlood) {
  platform::log::Capture capture;
  const auto server = loopback_server();
  Responder responder(text(server));
  Client flooder(server);
  Client other(server, asio::ip::make_address("127.0.0.2"));
  const Bytes big = request(1, 1501);
  for (int i = 0; i < 50; ++i) flooder.send(big);
  other.send(big);
  // Datagrams are handled in order: once this is answered, both were read.
  const Bytes after = request(2);
  other.send(after);
  ASSERT_EQ(transaction_id(other.receive()), transaction_id(after));
  // The other sender's one datagram is logged verbatim despite the flood being thinned.
  EXPECT_EQ(count_of(capture,
                     "STUN server dropped a datagram of 1501 bytes from " + text(other.local()) + ": longer than 1500"),
            1);
  // Of the flooder's 50, only the first three appear verbatim so far.
  EXPECT_EQ(count_of(capture, "STUN server dropped a datagram of 1501 bytes from " + text(flooder.local()) +
                                  ": longer than 1500"),
            3);
  responder.stop();
}

// A flood's last count is written while the responder runs, once the flood has stopped,
// not at its next line or its stop.
TEST(StunServer, AFloodsLastCountIsWrittenWhileTheResponderRuns) {
  platform::log::Capture capture;
  const auto server = loopback_server();
  Responder responder(text(server));
  Client flooder(server);
  const Bytes big = request(1, 1501);
  // Ten oversized datagrams: three logged verbatim, which leaves seven for the summary.
  for (int i = 0; i < 10; ++i) flooder.send(big);
  const std::string summary = "STUN server dropped a datagram of 1501 bytes from " + text(flooder.local()) +
                              ": longer than 1500 (... 7 more times, from 127.0.0.1)";
  // Polls for up to 300 × 100 ms = 30 s, stopping as soon as the summary appears.
  for (int waited = 0; waited < 300 && count_of(capture, summary) == 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count_of(capture, summary), 1) << ::testing::PrintToString(capture.messages());
  responder.stop();
}

TEST(StunServer, AnswersABurstOneByOneInOrder) {
  const auto server = loopback_server();
  Responder responder(text(server));
  Client client(server);
  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 20; ++i) {
    // Twenty requests go out without waiting, and each answer is checked against the send in the
    // same position.
    sent.push_back(request(static_cast<std::uint8_t>(i * 12)));
    client.send(sent.back());
  }
  for (const auto& s : sent) EXPECT_EQ(transaction_id(client.receive()), transaction_id(s));
}

TEST(StunServer, PortInUseEndsTheResponderWithAWarning) {
  platform::log::Capture capture;
  asio::io_context ctx;
  // The holder takes a free loopback port, and the responder is pointed at that same address so
  // its bind fails.
  udp::socket holder(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = text(holder.local_endpoint());
  Responder responder(address);
  EXPECT_TRUE(responder.ended_within(std::chrono::seconds(30)));
  const auto records = capture.records();
  // The warning is the only record, and no listening line precedes it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].message, "STUN server not running: cannot bind " + address + ": Address already in use");
}

TEST(StunServer, UnusableAddressTextsEndTheResponderWithAWarning) {
  // No port, a port above 65535, text, a sign alone, a negative port and a documentation-only
  // address: each ends the responder with one warning starting with the text as given. The reason
  // after it is left unchecked.
  for (const std::string address :
       {"127.0.0.1", "127.0.0.1:65536", "127.0.0.1:x", "127.0.0.1:+", "127.0.0.1:-1", "192.0.2.1:3478"}) {
    platform::log::Capture capture;
    Responder responder(address);
    EXPECT_TRUE(responder.ended_within(std::chrono::seconds(30))) << address;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << address;
    EXPECT_EQ(records[0].level, platform::log::Level::Warn);
    EXPECT_EQ(records[0].message.rfind("STUN server not running: cannot bind " + address + ": ", 0), 0u)
        << records[0].message;
  }
}

TEST(StunServer, CancellingClosesThePort) {
  const auto server = loopback_server();
  {
    Responder responder(text(server));
    // Stopping and destroying the responder must release the port, which the fresh socket below
    // shows by binding the same endpoint.
    responder.stop();
  }
  asio::io_context ctx;
  EXPECT_NO_THROW(udp::socket(ctx, server));
}

TEST(StunServer, Ipv6SenderGetsNoAnswer) {
  asio::io_context ctx;
  boost::system::error_code ec;
  // The probe both checks that IPv6 loopback exists and finds a free port, then closes so the
  // responder can bind it.
  udp::socket probe(ctx);
  probe.open(udp::v6(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  const auto server = probe.local_endpoint();
  probe.close();

  platform::log::Capture capture;
  Responder responder("[::1]:" + std::to_string(server.port()));
  Client client(server);
  client.send(request(9));
  const std::string who = "[::1]:" + std::to_string(client.local().port());
  const std::string expected = "IPv6 STUN request from " + who + ", not supported";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto seen = [&] {
    for (const auto& m : capture.messages())
      if (m == expected) return true;
    return false;
  };
  // Waits up to 30 s for the not-supported line before stopping, so the check that no answer came
  // is not made too early.
  while (!seen() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  responder.stop();
  EXPECT_TRUE(client.nothing_waiting());
  // The request is logged and then refused as IPv6, and no response-sent line follows.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"STUN server listening on [::1]:" + std::to_string(server.port()),
                                      "STUN Binding Request from " + who, expected}));
}

}  // namespace
