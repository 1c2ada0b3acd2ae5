#pragma once
// A data-channel echo built on the stack's public interface, and the driver of
// channel_peer.mjs, for the data-channel tests and benchmarks.

#include "rtc_testing/support.hpp"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <map>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace rtc_test {

using nlohmann::json;

struct ChannelSeen {
  std::string label;
  std::uint16_t id = 0;
  std::shared_ptr<rtc::DataChannel> channel;
  int opens = 0;
  int closes = 0;
  std::vector<std::size_t> sizes;
};

// Echoes every message back as binary; a message too large to keep is answered with
// its size in decimal instead. With `record` off it only counts, as cheaply as it can.
class Echo {
 public:
  explicit Echo(rtc::Api& api, bool record = true) : state_(std::make_shared<State>()) {
    auto pc = api.create_peer_connection({});
    if (!pc) throw std::runtime_error(pc.error());
    pc_ = *pc;
    pc_->on_connection_state_change(state_->states.handler());
    pc_->on_data_channel([state = state_, record](std::shared_ptr<rtc::DataChannel> channel) {
      auto seen = std::make_shared<ChannelSeen>();
      seen->label = channel->label();
      seen->id = channel->id();
      seen->channel = channel;
      channel->on_close([state, seen] { state->update([&] { ++seen->closes; }); });
      channel->on_message(
          [state, seen, record, weak = std::weak_ptr<rtc::DataChannel>(channel)](const rtc::Message& message) {
            if (record) state->update([&] { seen->sizes.push_back(message.size); });
            auto c = weak.lock();
            if (!c) return;
            bool sent;
            if (message.truncated()) {
              auto text = std::to_string(message.size);
              sent = bool(c->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
            } else {
              sent = bool(c->send(message.data));
            }
            if (sent) state->echoed.fetch_add(1, std::memory_order_relaxed);
          });
      channel->on_open([state, seen] {
        state->update([&] { ++seen->opens; });
        if (state->on_open) state->on_open();
      });
      state->update([&] { state->channels.push_back(seen); });
    });
  }

  rtc::PeerConnection& pc() { return *pc_; }
  // Called on the stack's thread as each channel opens; set it before the offer.
  void on_open(std::function<void()> f) { state_->on_open = std::move(f); }
  StateLog& states() { return state_->states; }
  std::uint64_t echoed() const { return state_->echoed.load(); }

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->channels); });
  }

  // A copy of what was seen so far.
  std::vector<ChannelSeen> channels() {
    std::lock_guard lock(state_->mutex);
    std::vector<ChannelSeen> out;
    for (auto& c : state_->channels) out.push_back(*c);
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ChannelSeen>> channels;
    StateLog states;
    std::atomic<std::uint64_t> echoed{0};
    std::function<void()> on_open;
    template <class F>
    void update(F f) {
      std::lock_guard lock(mutex);
      f();
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<rtc::PeerConnection> pc_;
};

// node channel_peer.mjs: every message names its peer connection; messages for other
// peer connections wait until asked for.
class ChannelPeer {
 public:
  explicit ChannelPeer(const std::string& mode)
      : process_({"node", source_root() + "/platform/rtc/testing/channel_peer.mjs", mode}) {}
  // Another program that speaks channel_peer.mjs's lines.
  explicit ChannelPeer(std::vector<std::string> args) : process_(std::move(args)) {}

  pid_t pid() const { return process_.pid(); }

  void send(int id, json command) {
    command["id"] = id;
    process_.send(command);
  }

  // The next message for `id`; it must have `key`.
  json expect(int id, const std::string& key, std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto& queue = waiting_[id];
      if (!queue.empty()) {
        json msg = std::move(queue.front());
        queue.pop_front();
        if (!msg.contains(key)) throw std::runtime_error("peer sent " + msg.dump() + " while waiting for " + key);
        return msg;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto msg = left.count() > 0 ? process_.next("id", left) : std::nullopt;
      if (!msg) throw std::runtime_error("peer sent nothing while waiting for " + key);
      waiting_[(*msg)["id"].get<int>()].push_back(std::move(*msg));
    }
  }

  json run(int id, json command, std::chrono::milliseconds timeout = 120s) {
    send(id, std::move(command));
    return expect(id, "result", timeout)["result"];
  }

  // Offer, answer, and the peer's channel open.
  void connect(Echo& echo, int id = 0) {
    send(id, {{"new", json::object()}});
    auto offer = expect(id, "offer")["offer"].get<std::string>();
    auto desc = answer(echo.pc(), offer);
    send(id, {{"answer", desc.sdp}});
    expect(id, "open");
  }

 private:
  JsonLineProcess process_;
  std::map<int, std::deque<json>> waiting_;
};

inline std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// What the program has allocated and not freed, whatever the allocator keeps resident:
// a sanitizer's allocator keeps freed memory and per-thread caches of its own.
inline std::size_t heap_in_use_kib() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes() / 1024;
#else
  const struct mallinfo2 info = mallinfo2();
  return (info.uordblks + info.hblkhd) / 1024;
#endif
}

}  // namespace rtc_test
