#pragma once
// What ICE's STUN messages mean (RFC 8445 7.2.2, 7.3): which were made by the peer.

#include "stun/message.hpp"

#include <string_view>

namespace platform::stun {

// One session's short-term credentials, as both offer and answer carry them.
struct IceCredentials {
  std::string_view local_ufrag, local_pwd;
  std::string_view remote_ufrag, remote_pwd;
};

// Only the peer knows the passwords: its checks carry "local:remote" as USERNAME and are
// signed with our password, its answers to our checks with its own (RFC 8445 7.2.2). An
// empty password authenticates nothing.
bool signed_by_peer(const Message& message, const IceCredentials& credentials);

}  // namespace platform::stun
