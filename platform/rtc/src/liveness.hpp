#pragma once
// One liveness tick for every connected peer connection: a timer each would wake the
// loop once per connection per tick, and each wake-up walks every source of the shared
// context the timers sit on.

#include "timer.hpp"

#include <memory>
#include <unordered_map>

namespace platform::rtc::detail {

class PeerCore;

// Loop thread only; each loop has its own.
class LivenessTicker {
 public:
  static LivenessTicker& instance();
  void add(const std::shared_ptr<PeerCore>& core);
  void remove(PeerCore* core);

 private:
  bool tick();
  std::unordered_map<PeerCore*, std::weak_ptr<PeerCore>> peers_;
  Timer timer_;
};

}  // namespace platform::rtc::detail
