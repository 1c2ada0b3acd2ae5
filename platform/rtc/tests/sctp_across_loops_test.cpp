// ctest labels: tsan
// SCTP associations owned by one loop thread while usrsctp's timers run on another: what
// the timers produce for an association (retransmissions, delayed SACKs) has to reach it
// on its owner, and nothing of it may be touched elsewhere.

#include "sctp_test_support.hpp"
#include "sctp_transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace platform::rtc::detail {
namespace {

using namespace rtc_test;

constexpr std::uint8_t kReliableOrdered = 0x00;

// A context iterated by a thread of its own, as a stack loop is.
class LoopThread {
 public:
  LoopThread() : context_(g_main_context_new()) {
    thread_ = std::thread([this] {
      g_main_context_acquire(context_);
      id_ = std::this_thread::get_id();
      started_.set_value();
      while (!stop_) g_main_context_iteration(context_, TRUE);
      // Deferred closes still run before the context goes.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_release(context_);
    });
    started_.get_future().wait();
  }
  ~LoopThread() {
    run([this] { stop_ = true; });
    thread_.join();
    g_main_context_unref(context_);
  }

  GMainContext* context() const { return context_; }
  std::thread::id id() const { return id_; }

  // Runs fn on the thread and waits for it; the queue's mutex orders the hand-over.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, &LoopThread::drain, this, nullptr);
    g_source_attach(idle, context_);
    g_source_unref(idle);
  }

 private:
  static gboolean drain(gpointer self) {
    auto* loop = static_cast<LoopThread*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(loop->mutex_);
      batch.swap(loop->queue_);
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  std::thread thread_;
  std::thread::id id_;
  std::promise<void> started_;
  bool stop_ = false;  // the loop thread's own
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// One direction between two loops: packets are delivered on the receiving loop, later.
class CrossLink {
 public:
  explicit CrossLink(LoopThread& to) : to_(to) {}
  std::function<void(const Bytes&)> deliver;  // on the receiving loop
  // Answers true for a packet to lose; on the sending loop.
  std::function<bool(std::span<const std::uint8_t>)> drop;

  void push(std::span<const std::uint8_t> packet) {
    if (drop && drop(packet)) return;
    to_.post([this, copy = Bytes(packet.begin(), packet.end())] {
      if (deliver) deliver(copy);
    });
  }

 private:
  LoopThread& to_;
};

struct Pair {
  std::shared_ptr<ScriptedPeer> peer;        // on the timers' loop
  std::shared_ptr<SctpTransport> transport;  // on the owner loop
  std::shared_ptr<DataChannel> channel;      // the owner loop's
  std::unique_ptr<CrossLink> to_peer, to_server;
  std::set<std::uint32_t> seen_tsns;  // the owner loop's, for the drops
  std::atomic<int> dropped{0};
  std::atomic<int> foreign_sends{0};  // packets handed down off the owner
  std::atomic<int> locked_sends{0};   // packets handed down under usrsctp's lock
};

TEST(SctpAcrossLoopsTest, TimersOnAnotherLoopRecoverLossesAndEverythingStaysOnTheOwner) {
  constexpr int kPairs = 6;
  constexpr int kMessages = 24;
  // Outlives both loops, which may still hold work that points into it.
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kPairs; ++i) pairs.push_back(std::make_unique<Pair>());
  LoopThread timers;  // the peers' loop: its endpoint attaches first, so usrsctp ticks here
  LoopThread owner;   // the transports' loop

  for (auto& p : pairs) {
    Pair& pair = *p;
    pair.to_peer = std::make_unique<CrossLink>(timers);
    pair.to_server = std::make_unique<CrossLink>(owner);
    timers.run([&] {
      pair.peer = ScriptedPeer::create(timers.context());
      pair.peer->send_packet = [&pair](std::span<const std::uint8_t> packet) { pair.to_server->push(packet); };
    });
    pair.to_peer->deliver = [&pair](const Bytes& packet) { pair.peer->receive(packet); };
    pair.to_server->deliver = [&pair](const Bytes& packet) {
      if (pair.transport) pair.transport->receive_packet(packet);
    };
    // Each echo's first transmission is lost every third time: only a retransmission
    // (the timers', when nothing follows it) brings it through.
    pair.to_peer->drop = [&pair](std::span<const std::uint8_t> packet) {
      for (const auto& chunk : chunks_of(packet)) {
        if (chunk.type != kDataChunk || chunk.ppid != ppid::kBinary) continue;
        if (pair.seen_tsns.insert(chunk.tsn).second && chunk.tsn % 3 == 0) {
          ++pair.dropped;
          return true;
        }
      }
      return false;
    };
    owner.run([&] {
      SctpCallbacks callbacks;
      callbacks.send_packet = [&pair, &owner](std::span<const std::uint8_t> packet) {
        if (std::this_thread::get_id() != owner.id()) ++pair.foreign_sends;
        if (runtime::busy()) ++pair.locked_sends;
        pair.to_peer->push(packet);
      };
      callbacks.on_channel = [&pair](std::shared_ptr<DataChannel> channel) {
        channel->on_message([weak = std::weak_ptr<DataChannel>(channel)](const Message& message) {
          if (auto c = weak.lock()) c->send(message.data);
        });
        pair.channel = std::move(channel);
      };
      pair.transport = SctpTransport::create(owner.context(), {}, callbacks);
      pair.transport->start();
    });
    timers.run([&] { pair.peer->start(); });
  }

  auto until = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  ASSERT_TRUE(until([&] {
    for (auto& p : pairs) {
      if (!timers.run([&] { return p->peer->connected; })) return false;
    }
    return true;
  }));
  for (auto& p : pairs) {
    timers.run([&] { p->peer->open_channel(0, kReliableOrdered, 0, "echo"); });
  }
  ASSERT_TRUE(until([&] {
    return owner.run([&] {
      for (auto& p : pairs) {
        if (!p->channel) return false;
      }
      return true;
    });
  }));

  for (int m = 0; m < kMessages; ++m) {
    for (auto& p : pairs) {
      timers.run([&] { p->peer->send(0, ppid::kBinary, Bytes(50, static_cast<std::uint8_t>(m))); });
    }
  }
  const bool all_back = until([&] {
    return timers.run([&] {
      for (auto& p : pairs) {
        if (p->peer->count(0, ppid::kBinary) < static_cast<std::size_t>(kMessages)) return false;
      }
      return true;
    });
  });
  EXPECT_TRUE(all_back) << "echoes lost although the timers run";
  int dropped = 0;
  for (auto& p : pairs) {
    dropped += p->dropped;
    EXPECT_EQ(p->foreign_sends, 0) << "a packet went down to DTLS off the owner loop";
    EXPECT_EQ(p->locked_sends, 0) << "a packet went down to DTLS under usrsctp's lock";
    timers.run([&] {
      int m = 0;
      for (const auto& r : p->peer->received) {
        if (r.ppid == ppid::kBinary) {
          EXPECT_EQ(r.data, Bytes(50, static_cast<std::uint8_t>(m++)));
        }
      }
    });
  }
  EXPECT_GT(dropped, 0);

  // Half close while the timers keep running on the other loop, half are dropped; then
  // the peers go.
  owner.run([&] {
    for (int i = 0; i < kPairs; ++i) {
      if (i % 2 == 0) pairs[static_cast<std::size_t>(i)]->transport->close();
      pairs[static_cast<std::size_t>(i)]->channel.reset();
      pairs[static_cast<std::size_t>(i)]->transport.reset();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  timers.run([&] {
    for (auto& p : pairs) p->peer.reset();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace platform::rtc::detail
