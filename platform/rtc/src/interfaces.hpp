#pragma once
// The machine's addresses, and which of them a peer connection's ICE agent binds.

#include "rtc/api.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

namespace platform::rtc::detail {

// Up interfaces' addresses the filter admits, each once; IPv6 link-local ones are left
// out (unusable without a scope id in SDP).
std::vector<boost::asio::ip::address> local_addresses(const SettingEngine::AddressFilter& filter);

// Which addresses get a socket, and what the host candidates advertise. A socket whose
// candidate no client can reach costs a descriptor and, worse, a pair that a controlling
// peer may wait on before it nominates the good one.
struct GatheringPlan {
  std::vector<boost::asio::ip::address> bind;
  std::optional<std::string> rewrite;  // host candidates' address in the answer
};

GatheringPlan plan_gathering(const std::vector<boost::asio::ip::address>& interfaces,
                             const std::optional<std::string>& nat);

}  // namespace platform::rtc::detail
