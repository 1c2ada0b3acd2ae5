#pragma once
// Values shared by the WebRTC stack's public interface.

#include "base/result.hpp"

#include <string>
#include <vector>

namespace platform::rtc {

// Every failure carries a display text.
template <class T>
using Result = base::Result<T, std::string>;

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceGatheringState { New, Gathering, Complete };
enum class DataChannelState { Connecting, Open, Closing, Closed };
enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

// "new", "connecting", "connected", "disconnected", "failed", "closed"
const char* to_string(PeerConnectionState state);
// "new", "gathering", "complete"
const char* to_string(IceGatheringState state);
// "connecting", "open", "closing", "closed"
const char* to_string(DataChannelState state);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
};

// One entry of a peer connection's ICE server list. URLs: "stun:host[:port]"
// (default port 3478; the first STUN URL is used), "turn:..." / "turns:..." (accepted,
// then left out with a warning: this stack gathers no relayed candidates). A malformed
// URL makes creating the peer connection fail.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
};

}  // namespace platform::rtc
