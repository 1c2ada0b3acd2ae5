#include "consent_watch.hpp"

#include "stun/credentials.hpp"
#include "stun/message.hpp"

namespace platform::rtc::detail {

ConsentWatch::ConsentWatch(SocketTap& tap, Credentials credentials, std::function<void()> on_signed)
    : tap_(tap), credentials_(std::move(credentials)), on_signed_(std::move(on_signed)) {}

void ConsentWatch::set(bool on) {
  if (on == on_) return;
  on_ = on;
  tap_.watch(SocketTap::User::Consent,
             on ? SocketTap::Look([this](const SocketTap::Datagram& d) { look(d); }) : SocketTap::Look());
}

void ConsentWatch::look(const SocketTap::Datagram& datagram) {
  auto message = stun::parse(datagram.bytes);
  const auto& c = credentials_;
  if (message && stun::signed_by_peer(*message, {c.local_ufrag, c.local_pwd, c.remote_ufrag, c.remote_pwd})) {
    on_signed_();  // last: it may stop the watch
  }
}

}  // namespace platform::rtc::detail
