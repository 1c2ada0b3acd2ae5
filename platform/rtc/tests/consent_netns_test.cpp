// ctest labels: tsan
// Consent (RFC 7675) as the stack keeps it, against lean_client peers whose STUN the test
// drops, forges or stops. Every case runs side by side, each its own peer connection.
#include "rtc_testing/channel_echo.hpp"
#include "stun/message.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

using namespace rtc_test;
using rtc::PeerConnectionState;
namespace stun = platform::stun;

namespace {

using Clock = std::chrono::steady_clock;

enum class Expect { StaysConnected, DisconnectedThenFailed };

struct Case {
  const char* name;
  json consent;
  double data_rate;  // messages a second each way while the case runs; 0: idle
  Expect expect;
  bool forged_traffic = false;  // signed with the wrong keys, from another address
};

// The value of "a=<attribute>:" in `sdp`.
std::string sdp_value(const std::string& sdp, const std::string& attribute) {
  auto at = sdp.find("a=" + attribute + ":");
  if (at == std::string::npos) return {};
  at += attribute.size() + 3;
  return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

// Datagrams that look like the peer's but that no one with its keys made, sent from
// loopback to the server's socket: a check, an answer and an application-data record.
class Forger {
 public:
  Forger(const std::string& answer, const std::string& offer) {
    const auto server = fields_of(candidate_lines(answer).front().substr(2));
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<std::uint16_t>(server.port));
    inet_pton(AF_INET, server.address.c_str(), &to_.sin_addr);
    username_ = sdp_value(answer, "ice-ufrag") + ":" + sdp_value(offer, "ice-ufrag");
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    thread_ = std::thread([this] {
      while (!stop_) {
        send_all();
        std::this_thread::sleep_for(300ms);
      }
    });
  }
  ~Forger() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  void send_all() {
    const std::uint8_t id[12] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, ++round_};
    stun::Builder check(stun::kBindingRequest, id);
    check.add(stun::attribute::kUsername, username_).add_integrity("not the password").add_fingerprint();
    stun::Builder answer(stun::kBindingSuccess, id);
    answer.add_xor_address(stun::attribute::kXorMappedAddress, {false, {10, 201, 0, 1}, 9}).add_integrity("nor this");
    // DTLS 1.2 application data, epoch 1, that decrypts under no key.
    std::vector<std::uint8_t> record = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, round_, 0, 40};
    record.resize(13 + 40, 0xAB);
    for (auto bytes : {check.bytes(), answer.bytes(), std::span<const std::uint8_t>(record)}) {
      sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
  }

  int fd_ = -1;
  sockaddr_in to_{};
  std::string username_;
  std::uint8_t round_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using Seen = std::vector<std::pair<PeerConnectionState, Clock::time_point>>;

// When `state` was first seen, if it was.
std::optional<Clock::time_point> first_time(const Seen& seen, PeerConnectionState state) {
  for (auto& [s, at] : seen) {
    if (s == state) return at;
  }
  return std::nullopt;
}

// The connection states as the stack reported them, shared with its loop thread's handler,
// which may still run while the test ends.
struct StateRecord {
  std::mutex mutex;
  std::condition_variable changed;
  Seen seen;
};

}  // namespace

TEST(ConsentTest, KeptByWhatOnlyThePeerCanSendAndLostWithoutIt) {
  const std::vector<Case> cases = {
      {"answers every check, idle", json::object(), 0, Expect::StaysConnected},
      {"two answers lost while data flows", {{"dropAnswers", 2}}, 10, Expect::StaysConnected},
      {"no answer at all while data flows", {{"dropAnswers", -1}}, 10, Expect::StaysConnected},
      {"no answer, idle, the peer's own checks",
       {{"dropAnswers", -1}, {"checkEveryMs", 2500}},
       0,
       Expect::StaysConnected},
      // Its SCTP heartbeats unanswered too: their answers are records that decrypt, which
      // keep consent, and they come every 30 s and a little, about when consent ends.
      {"answers signed with a wrong password",
       {{"forgeAnswers", true}, {"heartbeats", false}},
       0,
       Expect::DisconnectedThenFailed},
      {"frozen", {{"frozen", true}}, 0, Expect::DisconnectedThenFailed},
      {"frozen, forged datagrams from another address", {{"frozen", true}}, 0, Expect::DisconnectedThenFailed, true},
  };
  constexpr std::size_t kFrozen = 5;  // nothing at all comes from it
  // The stack's rules: consent lasts 30 s after the peer's last sign; 7 s without any
  // datagram is disconnected.
  constexpr auto kConsent = 30s, kSilence = 7s;
  // How late a verdict may come: the liveness tick runs every 250 ms, and later on a
  // loaded machine or under a sanitizer.
  constexpr auto kLate = 6s;
  // The connections that must stay are watched past the lifetime of any sign made before.
  constexpr auto kWatch = kConsent + 10s;

  auto api = new_api();
  ChannelPeer peer(std::vector<std::string>{QUARVELIN_LEAN_CLIENT, "10.201.0.1"});
  struct Run {
    std::shared_ptr<StateRecord> states = std::make_shared<StateRecord>();
    std::unique_ptr<Echo> echo;
    std::unique_ptr<Forger> forger;
  };
  std::vector<Run> runs(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& run = runs[i];
    run.echo = std::make_unique<Echo>(*api, false);
    run.echo->pc().on_connection_state_change([states = run.states](PeerConnectionState s) {
      std::lock_guard lock(states->mutex);
      states->seen.emplace_back(s, Clock::now());
      states->changed.notify_all();
    });
    const int id = static_cast<int>(i);
    peer.send(id, {{"new", json::object()}});
    auto offer = peer.expect(id, "offer")["offer"].get<std::string>();
    auto desc = answer(run.echo->pc(), offer);
    peer.send(id, {{"answer", desc.sdp}});
    peer.expect(id, "open");
    if (cases[i].forged_traffic) run.forger = std::make_unique<Forger>(desc.sdp, offer);
  }

  const auto start = Clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int id = static_cast<int>(i);
    peer.send(id, {{"consent", cases[i].consent}});
    peer.expect(id, "consent");
    if (cases[i].data_rate > 0) {
      peer.send(id, {{"run", "rate"},
                     {"ratePerSecond", cases[i].data_rate},
                     {"seconds", std::chrono::duration<double>(kWatch).count()},
                     {"size", 100}});
    }
  }
  // Every sign of the ones that must fail was made before the start.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].expect != Expect::DisconnectedThenFailed) continue;
    std::unique_lock lock(runs[i].states->mutex);
    runs[i].states->changed.wait_until(lock, start + kConsent + 2 * kLate, [&] {
      return first_time(runs[i].states->seen, PeerConnectionState::Failed).has_value();
    });
  }
  std::this_thread::sleep_until(start + kWatch);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int id = static_cast<int>(i);
    Seen seen;
    {
      std::lock_guard lock(runs[i].states->mutex);
      seen = runs[i].states->seen;
    }
    const auto disconnected = first_time(seen, PeerConnectionState::Disconnected);
    const auto failed = first_time(seen, PeerConnectionState::Failed);
    if (cases[i].expect == Expect::StaysConnected) {
      EXPECT_FALSE(disconnected.has_value());
      EXPECT_FALSE(failed.has_value());
      EXPECT_EQ(runs[i].echo->pc().connection_state(), PeerConnectionState::Connected);
      continue;
    }
    // Measured from the peer's own record of its last sign: the peer sends no more of them.
    peer.send(id, {{"consent", json::object()}});
    const Clock::time_point last_sign{
        std::chrono::nanoseconds(peer.expect(id, "consent")["consent"]["signedAt"].get<std::int64_t>())};
    const auto after = [&](std::optional<Clock::time_point> at) {
      return at ? std::chrono::duration<double>(*at - last_sign).count() : -1.0;
    };
    std::printf("%-48s disconnected %.1f s, failed %.1f s after the last sign\n", cases[i].name, after(disconnected),
                after(failed));
    ASSERT_TRUE(failed.has_value());
    ASSERT_TRUE(disconnected.has_value());
    // Disconnected, then failed, and nothing after.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].first, PeerConnectionState::Disconnected);
    EXPECT_EQ(seen.back().first, PeerConnectionState::Failed);
    EXPECT_GT(*failed - last_sign, kConsent);
    EXPECT_LE(*failed - last_sign, kConsent + kLate);
    if (i == kFrozen) {
      // Nothing at all from it: disconnected by the silence rule, as soon as ever.
      EXPECT_GT(*disconnected - last_sign, kSilence);
      EXPECT_LE(*disconnected - last_sign, kSilence + kLate);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].data_rate > 0) {
      // The data kept flowing: its records are what kept consent.
      auto result = peer.expect(static_cast<int>(i), "result", 30s)["result"];
      EXPECT_GE(result["received"].get<double>(), 0.9 * result["sent"].get<double>()) << cases[i].name;
    }
  }
  for (auto& run : runs) run.forger.reset();
}
