#include "stun/credentials.hpp"

namespace platform::stun {

bool signed_by_peer(const Message& message, const ShortTermCredentials& c) {
  if (c.local_pwd.empty() || c.remote_pwd.empty()) return false;
  if (message.type == kBindingRequest) {
    const std::string_view user = message.username;
    return user.size() == c.local_ufrag.size() + 1 + c.remote_ufrag.size() && user.starts_with(c.local_ufrag) &&
           user[c.local_ufrag.size()] == ':' && user.ends_with(c.remote_ufrag) &&
           integrity_matches(message, c.local_pwd);
  }
  return message.type == kBindingSuccess && integrity_matches(message, c.remote_pwd);
}

}  // namespace platform::stun
