#pragma once
// DTLS 1.2 over memory BIOs, on the loop thread. The peer's certificate is accepted only
// when its digest equals the fingerprint from the offer.

#include "timer.hpp"
#include "rtc/types.hpp"
#include "sdp.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace platform::rtc::detail {

// The API object's identity: an ECDSA P-256 self-signed certificate and the DTLS
// context that presents it.
class DtlsIdentity {
 public:
  static Result<std::shared_ptr<DtlsIdentity>> generate();
  ~DtlsIdentity();

  const std::string& fingerprint_sha256() const { return fingerprint_; }
  SSL_CTX* context() const { return ctx_; }

 private:
  DtlsIdentity() = default;
  SSL_CTX* ctx_ = nullptr;
  std::string fingerprint_;
};

struct DtlsCallbacks {
  std::function<void(std::span<const std::uint8_t>)> send_datagram;
  std::function<void()> on_connected;                 // handshake done, fingerprint matched
  std::function<void(const std::string&)> on_failed;  // alert, mismatch, protocol error
  std::function<void()> on_closed;                    // the peer's close_notify
  std::function<void(std::span<const std::uint8_t>)> on_data;
};

// Callbacks run on the loop thread from inside receive()/send(); they must not destroy
// the transport synchronously.
class DtlsTransport {
 public:
  DtlsTransport(std::shared_ptr<DtlsIdentity> identity, sdp::Fingerprint remote, bool server, DtlsCallbacks callbacks);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // A client sends its ClientHello; a server waits for one.
  void start();
  void receive(std::span<const std::uint8_t> datagram);
  // One application record; false when the handshake is not done or the write failed.
  bool send(std::span<const std::uint8_t> data);
  // Sends close_notify (best effort) and stops every timer; nothing is reported after.
  void close();

  bool connected() const { return connected_; }

 private:
  friend class DtlsIdentity;
  static int verify_cb(int preverify_ok, X509_STORE_CTX* store) noexcept;
  bool matches(X509* cert) const;
  void handshake();
  void read_records();
  void flush();
  void arm_timer();
  void fail(const std::string& why);

  std::shared_ptr<DtlsIdentity> identity_;
  sdp::Fingerprint remote_;
  DtlsCallbacks callbacks_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  Timer timer_;
  bool server_;
  bool connected_ = false;
  bool done_ = false;  // failed or closed: ignore everything
};

}  // namespace platform::rtc::detail
