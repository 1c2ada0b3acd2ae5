#pragma once
// What the user registered on a peer connection. Copied out under the lock and called
// without it.

#include "rtc/data_channel.hpp"
#include "rtc/types.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace platform::rtc::detail {

struct Handlers {
  std::mutex mutex;
  std::function<void(std::shared_ptr<DataChannel>)> data_channel;
  std::function<void(PeerConnectionState)> state;
  std::function<void(IceGatheringState)> gathering;

  template <class F>
  F get(F Handlers::*slot) {
    std::lock_guard lock(mutex);
    return this->*slot;
  }
  template <class F>
  void set(F Handlers::*slot, F f) {
    std::lock_guard lock(mutex);
    this->*slot = std::move(f);
  }
  void clear() {
    std::lock_guard lock(mutex);
    data_channel = nullptr;
    state = nullptr;
    gathering = nullptr;
  }
};

}  // namespace platform::rtc::detail
