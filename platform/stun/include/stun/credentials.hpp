#pragma once
// A session's short-term credentials (RFC 5389 10.1) and the messages only the peer can have
// signed with them: ICE's checks and answers (RFC 8445 7.2.2, 7.3).

#include "stun/message.hpp"

#include <string_view>

namespace platform::stun {

// One session's short-term credentials, as both offer and answer carry them.
struct ShortTermCredentials {
  std::string_view local_ufrag, local_pwd;
  std::string_view remote_ufrag, remote_pwd;
};

// Only the peer knows the passwords: its checks carry "local:remote" as USERNAME and are
// signed with our password, its answers to our checks with its own (RFC 8445 7.2.2). An
// empty password authenticates nothing.
bool signed_by_peer(const Message& message, const ShortTermCredentials& credentials);

}  // namespace platform::stun
