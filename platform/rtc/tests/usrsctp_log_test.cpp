// usrsctp's debug text reaches the logging facade under its own target when the filter
// asks for it, and nothing of it goes to standard error. usrsctp reads the filter once, at
// its start, so this is a program of its own.
#include "log/log.hpp"
#include "sctp_test_support.hpp"
#include "sctp_transport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>

namespace platform::rtc::detail {
namespace {

using namespace rtc_test;

TEST(UsrsctpLogTest, DebugTextGoesThroughTheFacade) {
  platform::log::Options options;
  options.filter = *platform::log::Filter::parse("info,rtc::usrsctp=debug");
  options.writer = [](std::string_view) {};
  platform::log::ScopedSubscriber subscriber(std::move(options));
  platform::log::Capture capture;

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fflush(stderr);
  const int saved = dup(2);
  dup2(pipe_fds[1], 2);
  {
    TestLoop loop;
    Link to_peer{loop.context()}, to_server{loop.context()};
    auto peer = ScriptedPeer::create(loop.context());
    SctpCallbacks callbacks;
    callbacks.send_packet = [&](std::span<const std::uint8_t> p) { to_peer.push(p); };
    auto transport = SctpTransport::create(loop.context(), {}, callbacks);
    to_peer.deliver = [&](std::span<const std::uint8_t> p) { peer->receive(p); };
    to_server.deliver = [&](std::span<const std::uint8_t> p) { transport->receive_packet(p); };
    peer->send_packet = [&](std::span<const std::uint8_t> p) { to_server.push(p); };
    transport->start();
    peer->start();
    EXPECT_TRUE(loop.run_until([&] { return peer->connected; }));
    transport->close();
  }
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(pipe_fds[1]);
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  char buf[256];
  const ssize_t leaked = read(pipe_fds[0], buf, sizeof buf);
  close(pipe_fds[0]);
  EXPECT_LE(leaked, 0) << std::string(buf, leaked > 0 ? static_cast<std::size_t>(leaked) : 0);

  auto records = capture.records();
  const auto usrsctp = std::count_if(records.begin(), records.end(), [](const platform::log::Record& r) {
    return r.target == "rtc::usrsctp" && r.level == platform::log::Level::Debug && !r.message.empty() &&
           r.message.find('\n') == std::string::npos;
  });
  EXPECT_GT(usrsctp, 10);
}

}  // namespace
}  // namespace platform::rtc::detail
