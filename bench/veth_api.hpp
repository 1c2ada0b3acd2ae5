#pragma once
// The stack's API object of the benches that run inside scripts/netns-run: candidates
// only on the namespace's veth address, where the peers (and any UDP floor) meet it.

#include "rtc/api.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bench {

inline constexpr const char* kVethAddress = "10.201.0.1";

// Ends the program when the API object cannot be made.
inline std::shared_ptr<platform::rtc::Api> veth_api() {
  platform::rtc::SettingEngine settings;
  settings.set_ip_filter([](const boost::asio::ip::address& a) { return a.to_string() == kVethAddress; });
  auto made = platform::rtc::make_api({}, {}, std::move(settings));
  if (!made) {
    std::fprintf(stderr, "make_api: %s\n", made.error().c_str());
    std::exit(1);
  }
  return *made;
}

}  // namespace bench
