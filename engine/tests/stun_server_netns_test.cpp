// The responder as the host starts it, on all IPv4 addresses, inside the test's own
// network namespace (10.201.0.1 on q0).
#include "engine_testing/stun_support.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

namespace {

using namespace stun_test;

TEST(StunServerAllAddresses, AnswersOnEveryLocalAddressWithTheSender) {
  platform::log::Capture capture;
  Responder responder("0.0.0.0:3478");
  for (const char* where : {"10.201.0.1", "127.0.0.1"}) {
    Client client(udp::endpoint(asio::ip::make_address(where), 3478));
    const Bytes req = request(3);
    client.send(req);
    const Bytes r = client.receive();
    const auto local = client.local();
    // The expected answer is built from the client's own source address and port, as the responder
    // sees them.
    const auto expected = engine::build_stun_response(req, local.address().to_v4().to_bytes(), local.port());
    EXPECT_EQ(r, Bytes(expected.begin(), expected.end())) << where;
  }
  responder.stop();
  EXPECT_EQ(capture.messages().front(), "STUN server listening on 0.0.0.0:3478");
}

TEST(StunServerAllAddresses, BusyDefaultPortIsWarnedAbout) {
  platform::log::Capture capture;
  asio::io_context ctx;
  // The holder takes port 3478 first, so the responder's bind fails and the responder ends, with
  // that failure as its only log line.
  udp::socket holder(ctx, udp::endpoint(udp::v4(), 3478));
  Responder responder("0.0.0.0:3478");
  EXPECT_TRUE(responder.ended_within(std::chrono::seconds(30)));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"STUN server not running: cannot bind 0.0.0.0:3478: Address already in use"});
}

}  // namespace
