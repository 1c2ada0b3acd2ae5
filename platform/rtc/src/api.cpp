// The API object: peer connections made over what they share.
#include "stack.hpp"

#include "base/descriptors.hpp"

#include <fmt/format.h>

#include "rtc_log.hpp"
#include "ice_server_url.hpp"
#include "interfaces.hpp"
#include "loop.hpp"
#include "peer_connection_impl.hpp"
#include "peer_core.hpp"
#include "sdp.hpp"
#include "startup.hpp"

namespace platform::rtc::detail {
namespace {

namespace ip = boost::asio::ip;

// Left free beside a new peer connection's own descriptors, for what the process opens
// meanwhile (a resolver's socket, an accepted connection).
constexpr std::uint64_t kDescriptorSpare = 8;

class ApiImpl final : public Api {
 public:
  explicit ApiImpl(std::shared_ptr<const ApiShared> shared) : shared_(std::move(shared)) {}

  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration& config) override {
    std::optional<IceServerUrl> stun;
    for (const auto& server : config.ice_servers) {
      for (const auto& text : server.urls) {
        auto url = parse_ice_server_url(text);
        if (!url) return base::unexpected(url.error());
        if (url->scheme != IceServerUrl::Scheme::Stun) {
          rtc_log().warn("ICE server {} ignored: relayed candidates are not supported", text);
        } else if (!stun) {
          stun = std::move(*url);  // libnice takes one STUN server
        }
      }
    }
    // GLib aborts the process when it cannot make a context's wake-up descriptor: refuse
    // the peer connection while there is still room to say so.
    if (const auto need = descriptors_per_peer(); !base::descriptors_free(need + kDescriptorSpare)) {
      return base::unexpected(fmt::format("file descriptor limit {} reached: {} open, a peer connection needs {}",
                                          base::descriptor_ceiling(), base::open_descriptors(), need));
    }
    auto core = std::make_shared<PeerCore>(shared_, std::move(stun), Loop::place());
    core->loop().post([core] { core->start(); });
    return make_peer_connection(std::move(core));
  }

  // Two event descriptors (the agent's context wake-up, and one the agent makes itself;
  // counted in /proc) and one socket per address gathering binds.
  std::size_t descriptors_per_peer() const override {
    return 2 + plan_gathering(local_addresses(shared_->settings.ip_filter()), shared_->nat_address).bind.size();
  }

  Result<void> check_offer(std::string_view sdp) const override {
    auto parsed = sdp::parse_offer(sdp);
    if (!parsed) return base::unexpected(std::move(parsed).error());
    return {};
  }

 private:
  std::shared_ptr<const ApiShared> shared_;
};

}  // namespace

std::optional<StunNameCache::Entry> StunNameCache::find(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void StunNameCache::store(const std::string& host, std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  entries_[host] = Entry{std::move(address), std::chrono::steady_clock::now()};
}

Result<std::shared_ptr<Api>> make_api_with_timings(SettingEngine settings, StateTimings timings) {
  start_stack();
  auto shared = std::make_shared<ApiShared>();
  if (!settings.nat_1to1_ips().empty()) {
    if (settings.nat_1to1_candidate_type() != CandidateType::Host) {
      return base::unexpected("NAT 1-to-1 addresses are supported for host candidates only");
    }
    const std::string& text = settings.nat_1to1_ips().front();
    boost::system::error_code ec;
    ip::make_address(text, ec);
    if (ec) {
      rtc_log().warn("NAT 1-to-1 address {} is not an IP address; host candidates keep their own", text);
    } else {
      shared->nat_address = text;
    }
    if (settings.nat_1to1_ips().size() > 1) rtc_log().warn("only the first NAT 1-to-1 address is used");
  }
  auto identity = DtlsIdentity::generate();
  if (!identity) return base::unexpected(identity.error());
  shared->identity = std::move(*identity);
  shared->settings = std::move(settings);
  shared->timings = timings;
  return std::shared_ptr<Api>(std::make_shared<ApiImpl>(std::move(shared)));
}

}  // namespace platform::rtc::detail

namespace platform::rtc {

// The media engine and the interceptor registry hold nothing the stack could use.
Result<std::shared_ptr<Api>> make_api(MediaEngine, InterceptorRegistry, SettingEngine settings) {
  return detail::make_api_with_timings(std::move(settings), {});
}

}  // namespace platform::rtc
