#pragma once
// What every peer connection of one API object shares.

#include "dtls.hpp"
#include "rtc/api.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::rtc::detail {

// Timings of the connection-state synthesis.
struct StateTimings {
  // No datagram at all (consent checks included) for this long: disconnected. A healthy
  // peer sends consent or keepalive checks every few seconds even when idle.
  std::chrono::milliseconds disconnected_after{7000};
  // Consent expires this long after the last sign only the peer can make: a signed STUN
  // check or answer, or a DTLS record that decrypts (RFC 7675 5.1). Then: failed.
  std::chrono::milliseconds consent_lifetime{30000};
  // ICE plus the DTLS handshake not done this long after gathering started: failed.
  std::chrono::milliseconds connect_timeout{30000};
};

// STUN host names resolved for the peer connections of one API object, so that only the
// first offer after a while waits for the resolver.
class StunNameCache {
 public:
  struct Entry {
    std::optional<std::string> address;  // nothing: did not resolve
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Entry> find(const std::string& host) const;
  void store(const std::string& host, std::optional<std::string> address);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

struct ApiShared {
  SettingEngine settings;
  mutable StunNameCache stun_names;
  std::optional<std::string> nat_address;
  std::shared_ptr<DtlsIdentity> identity;
  StateTimings timings;
};

// For tests: an API object with other state timings.
Result<std::shared_ptr<Api>> make_api_with_timings(SettingEngine settings, StateTimings timings);

}  // namespace platform::rtc::detail
