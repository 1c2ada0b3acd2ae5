#pragma once
// The API object that creates peer connections, and what it is built from.

#include "rtc/peer_connection.hpp"
#include "rtc/types.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::rtc {

enum class MediaKind { Audio, Video };

// No media flows through this stack: the media engine takes the registrations an API set-up
// makes and keeps none, as nothing could use them.
class MediaEngine {
 public:
  void register_feedback(MediaKind kind, std::string type, std::string parameter = {});
  // Fails for an empty URI.
  Result<void> register_header_extension(MediaKind kind, std::string uri);
};

// Takes the interceptor builders an API set-up adds, by name ("nack-responder", ...), and
// keeps none: no RTP or RTCP flows to intercept.
class InterceptorRegistry {
 public:
  void add(std::string builder);
};

enum class CandidateType { Host, ServerReflexive };

class SettingEngine {
 public:
  using AddressFilter = std::function<bool(const boost::asio::ip::address&)>;

  // Host candidates advertise these addresses in place of the interface address;
  // the sockets stay on the real addresses.
  void set_nat_1to1_ips(std::vector<std::string> ips, CandidateType type);
  // Called for each local address considered for gathering; false: no candidate there.
  void set_ip_filter(AddressFilter filter);
  // ICE sockets take ports in min..max, both included. Fails when max < min.
  Result<void> set_ephemeral_udp_port_range(std::uint16_t min, std::uint16_t max);

  const std::vector<std::string>& nat_1to1_ips() const { return nat_ips_; }
  CandidateType nat_1to1_candidate_type() const { return nat_type_; }
  const AddressFilter& ip_filter() const { return filter_; }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> port_range() const { return port_range_; }

 private:
  std::vector<std::string> nat_ips_;
  CandidateType nat_type_ = CandidateType::Host;
  AddressFilter filter_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> port_range_;
};

class Api {
 public:
  virtual ~Api() = default;
  // Fails with a display text, for example for a malformed ICE server URL.
  // Also fails when the process's descriptors would not hold another peer connection.
  virtual Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration& config) = 0;
  // File descriptors one peer connection holds while it lives (its sockets and wake-up),
  // so that a host can tell how many fit under its descriptor limit.
  virtual std::size_t descriptors_per_peer() const = 0;
  // Reads `sdp` as a peer connection's set_remote_description reads an offer, without
  // making one: its refusal, with the same display text. Callable from any thread.
  virtual Result<void> check_offer(std::string_view sdp) const = 0;
};

// Reads an ICE server URL as create_peer_connection does; its refusal's display text.
Result<void> check_ice_server_url(std::string_view url);

// The stack's own API object.
Result<std::shared_ptr<Api>> make_api(MediaEngine media, InterceptorRegistry interceptors, SettingEngine settings);

}  // namespace platform::rtc
