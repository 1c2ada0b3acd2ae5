// ctest labels: tsan
// A socket that never empties must not hold its loop in one dispatch: libnice reads a
// socket until it is empty, so a peer sending as fast as the loop answers would keep the
// loop to itself, its own consent checks and every other peer's work waiting behind it.
// The reader's liveness holds its reads back. Only loopback traffic, to the transport's own
// socket.
#include "ice.hpp"
#include "liveness.hpp"
#include "loop.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <thread>

using namespace platform::rtc::detail;
using namespace std::chrono_literals;

namespace {

void on_loop(Loop& loop, const std::function<void()>& fn) {
  std::promise<void> done;
  loop.post([&] {
    fn();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

struct Side {
  Loop* loop = nullptr;
  std::unique_ptr<IceTransport> ice;
  std::unique_ptr<Liveness> liveness;  // counts the reads, never started
  std::atomic<bool> connected{false};
};

void start(Side& side, std::function<void(std::span<const std::uint8_t>)> on_data) {
  on_loop(*side.loop, [&] {
    IceCallbacks callbacks;
    callbacks.on_gathering_done = [] {};
    callbacks.on_state = [&side](IceState state) {
      if (state == IceState::Connected) side.connected = true;
    };
    callbacks.on_data = [&side, on_data = std::move(on_data)](std::span<const std::uint8_t> datagram) {
      side.liveness->on_read();
      on_data(datagram);
    };
    side.ice = std::make_unique<IceTransport>(*side.loop, std::move(callbacks));
    side.liveness = std::make_unique<Liveness>(*side.ice, ConsentWatch::Credentials{}, StateTimings{},
                                               Liveness::Callbacks{});
  });
}

TEST(IceReads, AFullSocketIsReadAFewDatagramsPerDispatchAndAllArrive) {
  auto loops = Loop::all();
  if (loops.size() < 2) GTEST_SKIP() << "needs two loop threads: the sender must run while the reader is held";
  Side reader, sender;
  reader.loop = loops[0];
  sender.loop = loops[1];
  std::map<std::uint64_t, int> per_dispatch;  // the reader's loop thread only
  std::atomic<int> delivered{0};
  start(reader, [&](std::span<const std::uint8_t>) {
    ++per_dispatch[Loop::dispatches()];
    delivered.fetch_add(1);
  });
  start(sender, [](std::span<const std::uint8_t>) {});
  IceSettings settings;
  settings.local_addresses = {boost::asio::ip::make_address("127.0.0.1")};
  std::vector<std::string> reader_candidates, sender_candidates;
  on_loop(*reader.loop, [&] {
    ASSERT_TRUE(reader.ice->gather(settings));
    reader_candidates = reader.ice->local_candidates();
  });
  on_loop(*sender.loop, [&] {
    ASSERT_TRUE(sender.ice->gather(settings));
    sender_candidates = sender.ice->local_candidates();
    sender.ice->set_remote_credentials(reader.ice->local_ufrag(), reader.ice->local_pwd());
    sender.ice->add_remote_candidates(reader_candidates);
  });
  on_loop(*reader.loop, [&] {
    reader.ice->set_remote_credentials(sender.ice->local_ufrag(), sender.ice->local_pwd());
    reader.ice->add_remote_candidates(sender_candidates);
  });
  for (int i = 0; i < 1000 && !(reader.connected && sender.connected); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reader.connected && sender.connected) << "the two agents never connected";

  // The whole batch is in the reader's socket before its loop reads any of it.
  constexpr int kDatagrams = 120;  // well within the socket's receive buffer
  std::promise<void> release, held;
  reader.loop->post([&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  on_loop(*sender.loop, [&] {
    const std::uint8_t datagram[64] = {23};  // a DTLS record's first byte: data, not STUN
    for (int i = 0; i < kDatagrams; ++i) sender.ice->send(datagram);
  });
  std::this_thread::sleep_for(50ms);  // loopback delivers at once; this is only slack
  release.set_value();

  for (int i = 0; i < 500 && delivered.load() < kDatagrams; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(delivered.load(), kDatagrams) << "reading stopped and never came back";
  int most = 0;
  on_loop(*reader.loop, [&] {
    for (auto& [dispatch, count] : per_dispatch) most = std::max(most, count);
    reader.liveness.reset();
    reader.ice->close();
    reader.ice.reset();
  });
  on_loop(*sender.loop, [&] {
    sender.liveness.reset();
    sender.ice->close();
    sender.ice.reset();
  });
  EXPECT_LE(most, 32) << "one dispatch read " << most << " datagrams";
  EXPECT_GT(most, 1) << "the datagrams did not wait in the socket";
}

}  // namespace
