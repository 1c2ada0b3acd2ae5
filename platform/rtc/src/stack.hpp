#pragma once
// What every peer connection of one API object shares.

#include "dtls.hpp"
#include "rtc/api.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace platform::rtc::detail {

// Timings of the connection-state synthesis.
struct StateTimings {
  // No datagram at all (consent checks included) for this long: disconnected. A healthy
  // peer sends consent or keepalive checks every few seconds even when idle.
  std::chrono::milliseconds disconnected_after{7000};
  // ICE plus the DTLS handshake not done this long after gathering started: failed.
  std::chrono::milliseconds connect_timeout{30000};
};

struct ApiShared {
  SettingEngine settings;
  std::optional<std::string> nat_address;
  std::shared_ptr<DtlsIdentity> identity;
  StateTimings timings;
};

// For tests: an API object with other state timings.
Result<std::shared_ptr<Api>> make_api_with_timings(SettingEngine settings, StateTimings timings);

}  // namespace platform::rtc::detail
