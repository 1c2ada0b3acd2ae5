// The DTLS handshake against a plain OpenSSL peer, in memory: both roles, with a peer that
// asks for SRTP protection profiles and one that asks for none.
#include "dtls.hpp"
#include "loop.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <vector>

namespace detail = platform::rtc::detail;
namespace sdp = platform::rtc::sdp;

namespace {

sdp::Fingerprint sha256_of(X509* cert) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(cert, EVP_sha256(), buf, &len);
  return {"sha-256", {buf, buf + len}};
}

// An empty failure means no error was reported; it is filled by on_failed, or by the early returns
// with "no identity" or "stuck".
struct Outcome {
  bool ours_connected = false;
  bool peer_connected = false;
  std::string failure;
  std::string peer_profile{};  // the SRTP profile the peer saw negotiated, if any
};

// Our transport in one role, an OpenSSL peer in the other, datagrams handed across by hand.
Outcome handshake(bool ours_server, const char* peer_profiles) {
  auto ours = detail::DtlsIdentity::generate();
  auto theirs = detail::DtlsIdentity::generate();
  if (!ours || !theirs) return {.failure = "no identity"};
  // The peer reuses the certificate and key of a second generated identity, so its fingerprint is
  // known in advance and can be pinned in our transport below.
  SSL_CTX* source = (*theirs)->context();
  X509* peer_cert = SSL_CTX_get0_certificate(source);

  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  SSL_CTX_use_certificate(ctx, peer_cert);
  SSL_CTX_use_PrivateKey(ctx, SSL_CTX_get0_privatekey(source));
  // SSL_VERIFY_PEER makes the peer ask for our certificate; the callback accepts any certificate
  // it gets.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  if (peer_profiles) {
    // OpenSSL returns 0 here on success.
    EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx, peer_profiles), 0);
  }
  SSL* peer = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // With -1 an empty memory BIO reads as "retry later" rather than end of file, so the peer's
  // handshake waits for the next flight instead of failing.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(peer, in, out);
  // Memory BIOs have no path MTU to query, so the record size is fixed.
  SSL_set_mtu(peer, 1200);
  SSL_set_options(peer, SSL_OP_NO_QUERY_MTU);
  // The peer takes the role opposite to ours.
  if (ours_server) SSL_set_connect_state(peer);
  else SSL_set_accept_state(peer);

  Outcome outcome;
  std::deque<std::vector<std::uint8_t>> to_peer;
  detail::DtlsTransport transport(
      *ours, sha256_of(peer_cert), ours_server,
      detail::DtlsCallbacks{
          .send_datagram = [&](std::span<const std::uint8_t> d) { to_peer.emplace_back(d.begin(), d.end()); },
          .on_connected = [&] { outcome.ours_connected = true; },
          .on_failed = [&](const std::string& why) { outcome.failure = why; },
          .on_closed = [] {},
          .on_data = [](std::span<const std::uint8_t>) {},
      });
  transport.start();
  // At most 20 exchanges of flights, stopping at the first reported failure.
  for (int round = 0; round < 20 && outcome.failure.empty(); ++round) {
    while (!to_peer.empty()) {
      BIO_write(in, to_peer.front().data(), static_cast<int>(to_peer.front().size()));
      to_peer.pop_front();
    }
    if (SSL_do_handshake(peer) == 1) outcome.peer_connected = true;
    // Clears what a handshake that is waiting for input leaves in the error queue, so it does not
    // carry into later OpenSSL calls.
    ERR_clear_error();
    char* data = nullptr;
    long len = BIO_get_mem_data(out, &data);
    if (len > 0) {
      // One datagram per flight is enough here: the record framing is DTLS's own.
      std::vector<std::uint8_t> flight(data, data + len);
      (void)BIO_reset(out);
      transport.receive(flight);
    }
    // Stops only when both sides report success and none of our datagrams is left undelivered.
    if (outcome.ours_connected && outcome.peer_connected && to_peer.empty()) break;
  }
  // Stays empty when no SRTP profile was negotiated.
  if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(peer)) outcome.peer_profile = p->name;
  transport.close();
  SSL_free(peer);
  SSL_CTX_free(ctx);
  return outcome;
}

Outcome on_loop(bool ours_server, const char* peer_profiles) {
  std::promise<Outcome> done;
  // The handshake runs on the loop thread; this thread waits up to 60 seconds for its outcome.
  detail::Loop::instance().post([&] { done.set_value(handshake(ours_server, peer_profiles)); });
  auto future = done.get_future();
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {.failure = "stuck"};
  return future.get();
}

}  // namespace

TEST(DtlsTest, UseSrtpInBothRoles) {
  struct Case {
    const char* name;
    bool ours_server;
    const char* peer_profiles;  // nullptr: the peer asks for none
    std::string expected_profile;
  };
  // As server, ours is expected to pick GCM when both are offered and CM when only CM is; an offer
  // of nothing it supports leaves no profile while the handshake still completes.
  const Case cases[] = {
      {"server, peer offers both", true, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", "SRTP_AEAD_AES_128_GCM"},
      {"server, peer offers one of ours", true, "SRTP_AES128_CM_SHA1_80", "SRTP_AES128_CM_SHA1_80"},
      {"server, peer offers only others", true, "SRTP_AEAD_AES_256_GCM", ""},
      {"server, peer offers none", true, nullptr, ""},
      {"client, peer takes GCM", false, "SRTP_AEAD_AES_128_GCM", "SRTP_AEAD_AES_128_GCM"},
      {"client, peer takes CM", false, "SRTP_AES128_CM_SHA1_80", "SRTP_AES128_CM_SHA1_80"},
      {"client, peer without SRTP", false, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto outcome = on_loop(c.ours_server, c.peer_profiles);
    EXPECT_TRUE(outcome.failure.empty()) << c.name << ": " << outcome.failure;
    EXPECT_TRUE(outcome.ours_connected) << c.name;
    EXPECT_TRUE(outcome.peer_connected) << c.name;
    EXPECT_EQ(outcome.peer_profile, c.expected_profile) << c.name;
  }
}
