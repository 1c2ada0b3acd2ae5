// A peer on this machine that checks the answer's LAN candidate from another of the machine's
// addresses (loopback, or an address on another interface, as a local VM or container has):
// its check arrives, so its answer and our own checks must reach it too.
#include "rtc_testing/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

using namespace rtc_test;

namespace {

constexpr const char* kLan = "10.201.0.1";    // q0, as the runner sets it up
constexpr const char* kOther = "10.202.0.1";  // added on q1 here
constexpr const char* kPeerUfrag = "Xk3d";    // sample_offer()'s

// True only when the variable is set and names a network namespace other than the one this process
// is in, as read from /proc.
bool inside_own_namespace() {
  const char* outer = std::getenv("QUARVELIN_OUTER_NETNS");
  return outer && std::filesystem::read_symlink("/proc/self/ns/net").string() != outer;
}

// Value of the first "a=key:" line, up to its line end; the 3 skipped are the "a=" and the colon.
// Empty when the attribute is missing.
std::string sdp_value(const std::string& sdp, const std::string& key) {
  auto at = sdp.find("a=" + key + ":");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320: the mask 0u - (crc & 1u) is all ones
// when the low bit is set and zero otherwise, so the polynomial is XORed in only then.
std::uint32_t crc32(const std::uint8_t* data, std::size_t len) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Big-endian 16-bit store at a fixed offset.
void put16(std::vector<std::uint8_t>& m, std::size_t at, std::uint16_t v) {
  m[at] = static_cast<std::uint8_t>(v >> 8);
  m[at + 1] = static_cast<std::uint8_t>(v);
}

// Appends a STUN attribute with its value zero-padded to a multiple of four (a 5-byte value takes
// 4 + 8 bytes) and rewrites the header's length, which counts everything after the 20-byte header.
void add_attribute(std::vector<std::uint8_t>& m, std::uint16_t type, const void* value, std::size_t len) {
  const std::size_t at = m.size();
  m.resize(at + 4 + ((len + 3) & ~std::size_t{3}));
  put16(m, at, type);
  put16(m, at + 2, static_cast<std::uint16_t>(len));
  std::memcpy(m.data() + at + 4, value, len);
  put16(m, 2, static_cast<std::uint16_t>(m.size() - 20));
}

// A connectivity check as a controlling peer sends it (RFC 8445): USERNAME, PRIORITY,
// ICE-CONTROLLING, MESSAGE-INTEGRITY with the answerer's password, FINGERPRINT.
std::vector<std::uint8_t> binding_request(const std::string& username, const std::string& password,
                                          const std::array<std::uint8_t, 12>& transaction) {
  std::vector<std::uint8_t> m(20);
  // Binding request type, then the STUN magic cookie and the caller's 12-byte transaction ID.
  put16(m, 0, 0x0001);
  const std::uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
  std::memcpy(m.data() + 4, cookie, 4);
  std::memcpy(m.data() + 8, transaction.data(), 12);
  add_attribute(m, 0x0006, username.data(), username.size());
  const std::uint8_t priority[] = {0x6E, 0x7F, 0x1E, 0xFF};
  add_attribute(m, 0x0024, priority, sizeof priority);
  const std::uint8_t tie_breaker[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  add_attribute(m, 0x802A, tie_breaker, sizeof tie_breaker);
  // Each covers the message up to itself, with a length that already counts it.
  put16(m, 2, static_cast<std::uint16_t>(m.size() - 20 + 24));
  std::uint8_t mac[20];
  unsigned mac_len = sizeof mac;
  HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), m.data(), m.size(), mac, &mac_len);
  add_attribute(m, 0x0008, mac, sizeof mac);
  put16(m, 2, static_cast<std::uint16_t>(m.size() - 20 + 8));
  // FINGERPRINT is the CRC-32 of everything before it, XORed with the fixed value STUN prescribes.
  const std::uint32_t fp = crc32(m.data(), m.size()) ^ 0x5354554E;
  const std::uint8_t fingerprint[] = {static_cast<std::uint8_t>(fp >> 24), static_cast<std::uint8_t>(fp >> 16),
                                      static_cast<std::uint8_t>(fp >> 8), static_cast<std::uint8_t>(fp)};
  add_attribute(m, 0x8028, fingerprint, sizeof fingerprint);
  return m;
}

class LocalPeerTest : public ::testing::Test {
 protected:
  // Runs once for the suite; outside the namespace it does nothing and SetUp skips each test.
  static void SetUpTestSuite() {
    if (!inside_own_namespace()) return;
    std::string command = std::string("ip addr add ") + kOther + "/24 dev q1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void SetUp() override {
    if (!inside_own_namespace()) GTEST_SKIP() << "only inside scripts/netns-run";
  }
};

}  // namespace

TEST_F(LocalPeerTest, ChecksFromOtherAddressesOfThisMachineAreAnsweredThere) {
  struct Case {
    const char* name;
    const char* from;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1"},
      {"an address on another interface", kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, c.from, &peer.sin_addr);
    // Bound with port 0 so the kernel picks one; getsockname then reads it back for the candidate
    // offered below.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    socklen_t peer_len = sizeof peer;
    getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    // A 100 ms receive timeout lets the loop below resend the request until it is answered.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // The LAN address as the one advertised, as the server has it: one socket, on q0.
    rtc::SettingEngine settings;
    // Host candidates are advertised under the LAN address, and only IPv4 addresses are used.
    settings.set_nat_1to1_ips({kLan}, rtc::CandidateType::Host);
    settings.set_ip_filter([](const boost::asio::ip::address& a) { return a.is_v4(); });
    auto api = new_api(std::move(settings));
    auto pc = new_pc(*api);
    // The offer carries a host candidate at this socket, so the stack has a pair of its own to
    // check.
    auto desc = answer(*pc, sample_offer() + "a=candidate:1 1 udp 2122260223 " + c.from + " " +
                                std::to_string(ntohs(peer.sin_port)) + " typ host\r\n");
    auto candidates = candidate_lines(desc.sdp);
    ASSERT_EQ(candidates.size(), 1u) << desc.sdp;
    auto ours = fields_of(candidates[0]);
    ASSERT_EQ(ours.address, kLan);
    const std::string ufrag = sdp_value(desc.sdp, "ice-ufrag"), pwd = sdp_value(desc.sdp, "ice-pwd");

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(ours.port));
    inet_pton(AF_INET, kLan, &server.sin_addr);
    std::array<std::uint8_t, 12> transaction{};
    ASSERT_EQ(RAND_bytes(transaction.data(), transaction.size()), 1);
    // USERNAME names the answer's ufrag first and the peer's second, and the request is signed
    // with the answer's password.
    auto request = binding_request(ufrag + ":" + kPeerUfrag, pwd, transaction);

    bool answered = false, checked = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(answered && checked) && std::chrono::steady_clock::now() < deadline) {
      if (!answered) {
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
      }
      std::uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Timeouts, short datagrams and anything not from the advertised address and port are
      // skipped, so an answer sent from another address does not count.
      if (n < 20 || from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) continue;
      // A binding success response carrying our transaction ID.
      if (buf[0] == 0x01 && buf[1] == 0x01 && std::memcmp(buf + 8, transaction.data(), 12) == 0) answered = true;
      const std::string username = std::string(kPeerUfrag) + ":" + ufrag;
      // A binding request from the stack whose USERNAME has the ufrags the other way round, the
      // peer's first.
      if (buf[0] == 0x00 && buf[1] == 0x01 && std::search(buf, buf + n, username.begin(), username.end()) != buf + n) {
        checked = true;  // the stack's own check of this pair
      }
    }
    EXPECT_TRUE(answered) << "no success response from " << kLan << ":" << ours.port;
    EXPECT_TRUE(checked) << "no check of ours arrived";
    // Each case closes its connection before the next one builds its own.
    EXPECT_TRUE(await(pc->close()));
    close(fd);
  }
}
