#include "liveness.hpp"

#include "peer_core.hpp"

#include <vector>

namespace platform::rtc::detail {
namespace {
constexpr unsigned kLivenessTickMs = 250;
}  // namespace

LivenessTicker& LivenessTicker::instance() {
  thread_local auto* ticker = new LivenessTicker();  // lives as long as its loop thread
  return *ticker;
}

void LivenessTicker::add(const std::shared_ptr<PeerCore>& core) {
  peers_[core.get()] = core;
  if (!timer_.active()) timer_.start(kLivenessTickMs, [this] { return tick(); });
}

void LivenessTicker::remove(PeerCore* core) {
  if (peers_.erase(core) > 0 && peers_.empty()) timer_.cancel();
}

bool LivenessTicker::tick() {
  // A state handler may close or drop any connection, this one or another.
  std::vector<std::shared_ptr<PeerCore>> live;
  live.reserve(peers_.size());
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (auto core = it->second.lock()) {
      live.push_back(std::move(core));
      ++it;
    } else {
      it = peers_.erase(it);
    }
  }
  for (auto& core : live) {
    if (peers_.count(core.get()) > 0) core->check_liveness();
  }
  return !peers_.empty();
}

}  // namespace platform::rtc::detail
