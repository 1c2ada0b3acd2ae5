#include "dtls.hpp"

#include "dtls_records.hpp"
#include "log/guard.hpp"
#include "rtc_log.hpp"
#include "usrsctp_runtime.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/time.h>

#include <cstring>
#include <vector>

namespace platform::rtc::detail {
namespace {

// Datagrams stay below the smallest path MTU browsers assume for WebRTC.
constexpr std::size_t kMtu = 1200;

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

const EVP_MD* digest_for(const std::string& algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

std::vector<std::uint8_t> digest_of(X509* cert, const EVP_MD* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!md || X509_digest(cert, md, buf, &len) != 1) return {};
  return {buf, buf + len};
}

}  // namespace

Result<std::shared_ptr<DtlsIdentity>> DtlsIdentity::generate() {
  std::shared_ptr<DtlsIdentity> id(new DtlsIdentity());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return base::unexpected("cannot generate the DTLS key: " + openssl_error());
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  if (ok) {
    unsigned char serial[8];
    ok = RAND_bytes(serial, sizeof serial) == 1;
    BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
  }
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert);
    ok = X509_set_version(cert, 2) && X509_gmtime_adj(X509_getm_notBefore(cert), -86400) &&
         X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 86400) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1,
                                    0) &&
         X509_set_issuer_name(cert, name) && X509_set_pubkey(cert, key) && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    id->fingerprint_ = sdp::format_fingerprint(digest_of(cert, EVP_sha256()));
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    id->ctx_ = ctx;
    ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1 && SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(ctx,
                                 "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                 "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
         SSL_CTX_set1_groups_list(ctx, "X25519:P-256") == 1 &&
         // Some stacks abort a handshake whose ServerHello lacks use_srtp, even on a data-only
         // connection; no SRTP keys are ever derived. Seen with pion/webrtc 3.1.56 (Debian 12);
         // can go when no peer of the interop suite needs it. Zero means success here.
         SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") == 0;
    if (ok) {
      // The peer must present a certificate; its fingerprint from the SDP decides, not a CA
      // (RFC 5763 5).
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsTransport::verify_cb);
      // The path MTU is ours to set (memory BIOs know none), so handshake flights fit.
      SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
      SSL_CTX_set_read_ahead(ctx, 1);
    }
  }
  std::string error = ok ? std::string() : openssl_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return base::unexpected("cannot create the DTLS certificate: " + error);
  return id;
}

DtlsIdentity::~DtlsIdentity() { SSL_CTX_free(ctx_); }

DtlsTransport::DtlsTransport(std::shared_ptr<DtlsIdentity> identity, sdp::Fingerprint remote, bool server,
                             DtlsCallbacks callbacks)
    : identity_(std::move(identity)), remote_(std::move(remote)), callbacks_(std::move(callbacks)), server_(server) {
  ssl_ = SSL_new(identity_->context());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_app_data(ssl_, this);
  SSL_set_mtu(ssl_, kMtu);
  if (server_) SSL_set_accept_state(ssl_);
  else SSL_set_connect_state(ssl_);
}

DtlsTransport::~DtlsTransport() {
  timer_.cancel();
  SSL_free(ssl_);  // frees both BIOs
}

int DtlsTransport::verify_cb(int, X509_STORE_CTX* store) noexcept {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!self || !cert) return 0;
  // A certificate that could not be checked is refused.
  return platform::log::guard(rtc_log(), "the DTLS certificate check", 0, [&] { return self->matches(cert) ? 1 : 0; });
}

bool DtlsTransport::matches(X509* cert) const {
  auto digest = digest_of(cert, digest_for(remote_.algorithm));
  return !digest.empty() && digest == remote_.digest;
}

void DtlsTransport::start() {
  if (!server_) handshake();
}

void DtlsTransport::receive(std::span<const std::uint8_t> datagram) {
  if (done_ || datagram.empty()) return;
  BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
  if (!connected_) handshake();
  if (connected_ && !done_) read_records();
  if (!done_) flush();
}

void DtlsTransport::handshake() {
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) {
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (!peer || !matches(peer)) {
      flush();
      fail("DTLS fingerprint mismatch");
      return;
    }
    connected_ = true;
    timer_.cancel();
    flush();
    callbacks_.on_connected();
    return;
  }
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    flush();
    arm_timer();
    return;
  }
  bool mismatch = SSL_get_verify_result(ssl_) != X509_V_OK;
  std::string why = openssl_error();
  flush();  // our alert, if any
  fail(mismatch ? "DTLS fingerprint mismatch" : "DTLS handshake failed: " + why);
}

void DtlsTransport::read_records() {
  std::uint8_t buf[16384];
  while (!done_) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      callbacks_.on_data({buf, static_cast<std::size_t>(n)});
      // A datagram may carry several records; once none is left, another read would
      // only report that.
      if (done_ || (!SSL_has_pending(ssl_) && BIO_ctrl_pending(in_) == 0)) return;
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (err == SSL_ERROR_ZERO_RETURN) {
      done_ = true;
      timer_.cancel();
      callbacks_.on_closed();
      return;
    }
    fail("DTLS receive failed: " + openssl_error());
    return;
  }
}

bool DtlsTransport::send(std::span<const std::uint8_t> data) {
  usrsctp_runtime::expect_unlocked("a DTLS write");
  if (!connected_ || done_) return false;
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  flush();
  if (n <= 0) ERR_clear_error();
  return n > 0;
}

void DtlsTransport::close() {
  if (done_) return;
  done_ = true;
  timer_.cancel();
  if (connected_) {
    SSL_shutdown(ssl_);
    flush();
  }
  ERR_clear_error();
}

// Whole records go into datagrams of at most kMtu bytes each.
void DtlsTransport::flush() {
  char* data = nullptr;
  long len = BIO_get_mem_data(out_, &data);
  if (len <= 0) return;
  // Sent straight from the BIO's buffer: nothing below writes to this SSL object.
  const std::span<const std::uint8_t> pending(reinterpret_cast<const std::uint8_t*>(data),
                                              static_cast<std::size_t>(len));
  for (std::size_t start = 0, end; start < pending.size(); start = end) {
    end = dtls_datagram_end(pending, start, kMtu);
    callbacks_.send_datagram(pending.subspan(start, end - start));
  }
  (void)BIO_reset(out_);
}

void DtlsTransport::arm_timer() {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) <= 0) return;
  unsigned ms = static_cast<unsigned>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  timer_.start(ms == 0 ? 1 : ms, [this] {
    if (done_) return false;
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      fail("DTLS handshake timed out");
      return false;
    }
    flush();
    arm_timer();
    return false;
  });
}

void DtlsTransport::fail(const std::string& why) {
  if (done_) return;
  done_ = true;
  timer_.cancel();
  ERR_clear_error();
  callbacks_.on_failed(why);
}

}  // namespace platform::rtc::detail
