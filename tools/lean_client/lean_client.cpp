// A load client for the many-peer benches, cheap enough per message that a few cores of
// it can drive a thousand peers: WebRTC offerers written down to what a data-channel
// echo needs (ICE as the controlling side, DTLS 1.2 on OpenSSL, a minimal SCTP, DCEP), all
// on one thread and one UDP socket, read and written in batches (recvmmsg, sendmmsg).
// Each peer offers one unordered, never-retransmitted channel "udp-test", as the test
// page does, and takes the server's answer. It speaks channel_peer.mjs's JSON lines:
//
//   in:  {id, new: {}}             -> {id, offer: sdp}
//        {id, answer: sdp}         -> {id, open: "udp-test"} once the server acknowledged the channel
//        {id, udp: {host, port}}   -> {id, open: "udp"}: plain UDP to host:port in the channel's place
//        {id, run: "rate", ratePerSecond, seconds, size, timeoutMs}
//                                  -> {id, result: {sent, received, lost, duplicates, reordered,
//                                      mismatched, late, rtts: [ms...]}}  (late: sent over 1 ms
//                                      after their time)
//        {id, close: true}         -> {id, closed: true} (SCTP ABORT and DTLS close_notify sent)
//        {id, consent: {dropAnswers, forgeAnswers, checkEveryMs, heartbeats, frozen}}
//                                  -> {id, consent: {serverChecks, signedAt}}: from now on, leave
//                                      the next dropAnswers of the server's checks unanswered
//                                      (-1: all), sign the answers with a wrong password, send
//                                      checks of our own every checkEveryMs, answer the server's
//                                      SCTP heartbeats or not, or send and read nothing at all
//                                      (frozen); serverChecks: the server's checks so far;
//                                      signedAt: when (monotonic ns) we last sent what only we
//                                      could make, STUN with the right keys or a DTLS record
//        {quit: true}
//   out: {id, error: text} when a command fails
//
//   lean_client [address]   the address to offer (default: the first non-loopback IPv4 one)
//
// Every message carries its peer's id, its sequence number and its send time on the
// monotonic clock, so a round trip is timed from the echo itself and a table of sequence
// numbers counts losses, duplicates and reordering. Each peer sends at its own phase, as
// independent browsers would, not in step with the others.
//
// SCTP as browsers use it here: the server opens the association (we answer its INIT),
// every DATA chunk goes once (maxRetransmits 0: an unacknowledged one is given up with a
// FORWARD-TSN), and our SACK rides on our next DATA chunk, or goes alone after 200 ms, so
// the server sees one packet per echo as it does from libwebrtc.
#include <nlohmann/json.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <queue>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

using nlohmann::json;

namespace {

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void put16(std::uint8_t* p, std::uint16_t v) { p[0] = std::uint8_t(v >> 8), p[1] = std::uint8_t(v); }
void put32(std::uint8_t* p, std::uint32_t v) { put16(p, std::uint16_t(v >> 16)), put16(p + 2, std::uint16_t(v)); }
void put64(std::uint8_t* p, std::uint64_t v) { put32(p, std::uint32_t(v >> 32)), put32(p + 4, std::uint32_t(v)); }
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }
std::uint64_t get64(const std::uint8_t* p) { return std::uint64_t(get32(p)) << 32 | get32(p + 4); }
bool tsn_after(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

std::string random_text(std::size_t n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::vector<std::uint8_t> bytes(n);
  RAND_bytes(bytes.data(), int(n));
  std::string out;
  for (auto b : bytes) out += alphabet[b % 64];
  return out;
}

std::uint32_t random32() {
  std::uint32_t v;
  RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

// CRC-32 (STUN's FINGERPRINT) and CRC-32C (SCTP's checksum), reflected, by table.
struct Crc {
  std::uint32_t table[256];
  explicit Crc(std::uint32_t poly) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? poly ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  std::uint32_t operator()(const std::uint8_t* p, std::size_t n) const {
    std::uint32_t c = 0xffffffff;
    while (n--) c = table[(c ^ *p++) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffff;
  }
};
const Crc crc32(0xEDB88320), crc32c(0x82F63B78);

// ---- STUN (RFC 5389, with ICE's attributes) ----
constexpr std::uint32_t kCookie = 0x2112A442;

struct StunWriter {
  std::uint8_t buf[512];
  std::size_t len = 20;
  StunWriter(std::uint16_t type, const std::uint8_t* transaction) {
    put16(buf, type);
    put32(buf + 4, kCookie);
    std::memcpy(buf + 8, transaction, 12);
  }
  void attr(std::uint16_t type, const void* data, std::size_t n) {
    put16(buf + len, type);
    put16(buf + len + 2, std::uint16_t(n));
    if (n) std::memcpy(buf + len + 4, data, n);
    const std::size_t padded = (n + 3) & ~std::size_t(3);
    std::memset(buf + len + 4 + n, 0, padded - n);
    len += 4 + padded;
  }
  // MESSAGE-INTEGRITY with `key`, then FINGERPRINT.
  void finish(const std::string& key) {
    put16(buf + 2, std::uint16_t(len - 20 + 24));
    unsigned int mac_len = 20;
    std::uint8_t mac[20];
    HMAC(EVP_sha1(), key.data(), int(key.size()), buf, len, mac, &mac_len);
    attr(0x0008, mac, 20);
    put16(buf + 2, std::uint16_t(len - 20 + 8));
    std::uint8_t fp[4];
    put32(fp, crc32(buf, len) ^ 0x5354554e);
    attr(0x8028, fp, 4);
  }
};

// ---- SCTP chunk writer ----
struct SctpPacket {
  std::uint8_t buf[1200];
  std::size_t len = 12;
  SctpPacket(std::uint16_t src, std::uint16_t dst, std::uint32_t tag) {
    put16(buf, src);
    put16(buf + 2, dst);
    put32(buf + 4, tag);
    put32(buf + 8, 0);
  }
  std::uint8_t* chunk(std::uint8_t type, std::uint8_t flags, std::size_t body) {
    std::uint8_t* c = buf + len;
    c[0] = type;
    c[1] = flags;
    put16(c + 2, std::uint16_t(4 + body));
    std::size_t padded = (4 + body + 3) & ~std::size_t(3);
    std::memset(c + 4 + body, 0, padded - 4 - body);
    len += padded;
    return c + 4;
  }
  void seal() {
    put32(buf + 8, 0);
    std::uint32_t c = crc32c(buf, len);
    // The checksum goes in little-endian byte order (RFC 4960, appendix B).
    buf[8] = std::uint8_t(c), buf[9] = std::uint8_t(c >> 8), buf[10] = std::uint8_t(c >> 16),
    buf[11] = std::uint8_t(c >> 24);
  }
};

// ---- one process's shared state ----
SSL_CTX* g_ctx = nullptr;
std::string g_fingerprint;  // ours, "AB:CD:..."
std::string g_address;      // the address we offer
std::uint16_t g_port = 0;
int g_socket = -1;

std::string digest_text(X509* cert) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  std::string out;
  char hex[4];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    out += hex;
  }
  return out;
}

void make_context() {
  g_ctx = SSL_CTX_new(DTLS_method());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), long(random32() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lean-client"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(g_ctx, cert);
  SSL_CTX_use_PrivateKey(g_ctx, key);
  g_fingerprint = digest_text(cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_set_cipher_list(g_ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384");
  // The peer's certificate is self-signed: it is checked against the answer's fingerprint.
  SSL_CTX_set_verify(g_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_options(g_ctx, SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_read_ahead(g_ctx, 1);
}

// ---- outgoing datagrams, sent in batches ----
constexpr std::size_t kBatch = 64;
struct OutQueue {
  std::uint8_t data[kBatch][1500];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  sockaddr_in to[kBatch];
  std::size_t n = 0;
  void add(const sockaddr_in& dst, const std::uint8_t* p, std::size_t len) {
    if (len > sizeof data[0]) return;
    if (n == kBatch) flush();
    std::memcpy(data[n], p, len);
    to[n] = dst;
    iov[n] = {data[n], len};
    msgs[n] = {};
    msgs[n].msg_hdr.msg_name = &to[n];
    msgs[n].msg_hdr.msg_namelen = sizeof to[n];
    msgs[n].msg_hdr.msg_iov = &iov[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
    ++n;
  }
  void flush() {
    std::size_t done = 0;
    while (done < n) {
      int sent = sendmmsg(g_socket, msgs + done, unsigned(n - done), 0);
      if (sent <= 0) break;  // a full buffer drops the rest: they show as losses
      done += std::size_t(sent);
    }
    n = 0;
  }
} g_out;

void emit(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left) {
    ssize_t n = write(1, p, left);
    if (n <= 0) return;
    p += n;
    left -= std::size_t(n);
  }
}
void emit_json(const json& j) { emit(j.dump()); }

// ---- rate runs ----
struct RateRun {
  int size = 100;
  std::uint32_t total = 0;
  std::int64_t interval = 0, next = 0, last_sent = 0, timeout = 0;
  std::uint32_t sent = 0, received = 0, duplicates = 0, reordered = 0, mismatched = 0;
  std::uint32_t late = 0;  // sent more than 1 ms after their time: this client fell behind
  std::int64_t highest = -1;
  std::vector<std::uint8_t> seen;
  std::vector<std::int64_t> rtts;
};

struct Peer;
std::map<int, std::unique_ptr<Peer>> g_peers;
// Where datagrams come from: a WebRTC peer's server address, or the UDP floor's (then the
// message's own peer id says whose it is).
std::unordered_map<std::uint64_t, Peer*> g_by_address;
std::unordered_map<std::uint64_t, int> g_floors;  // address -> how many UDP peers use it
// Rate runs by when their next message is due: (time, peer id), checked against the run.
std::priority_queue<std::pair<std::int64_t, int>, std::vector<std::pair<std::int64_t, int>>, std::greater<>> g_due;

std::uint64_t address_key(const sockaddr_in& a) { return std::uint64_t(a.sin_addr.s_addr) << 16 | a.sin_port; }

struct Peer {
  int id = 0;
  bool udp = false;
  sockaddr_in remote{};
  // ICE
  std::string local_ufrag, local_pwd, remote_ufrag, remote_pwd;
  std::uint64_t tiebreaker = 0;
  bool ice_done = false;
  std::uint8_t check_transaction[12]{};
  std::int64_t next_check = 0, answered_at = 0;
  // What the consent command set.
  int drop_answers = 0;  // negative: all
  bool forge_answers = false, frozen = false, answer_heartbeats = true;
  std::int64_t own_checks_every = 0, next_own_check = 0;
  unsigned server_checks = 0;
  std::int64_t signed_at = 0;
  // DTLS
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  bool dtls_done = false;
  std::string remote_fingerprint;
  // SCTP
  std::uint16_t local_port = 5000, remote_port = 5000;
  std::uint32_t local_tag = 0, remote_tag = 0;
  bool established = false;
  std::uint32_t next_tsn = 0;     // ours
  std::uint32_t cumulative = 0;   // theirs, received in order up to here
  std::set<std::uint32_t> above;  // theirs, received past a gap
  bool sack_due = false;
  std::int64_t sack_since = 0;
  std::deque<std::pair<std::uint32_t, std::int64_t>> outstanding;  // ours, not yet acknowledged
  static constexpr std::int64_t kInitialRto = 1'000'000'000, kMaxRto = 8'000'000'000;
  std::int64_t rto = kInitialRto;
  std::uint16_t stream = 0;
  // DCEP
  bool open = false, open_reported = false;
  std::vector<std::uint8_t> open_packet;  // the DATA_CHANNEL_OPEN, sent again until acknowledged
  std::uint32_t open_tsn = 0;
  std::int64_t open_sent = 0;
  std::unique_ptr<RateRun> run;

  ~Peer() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }

  void send_raw(const std::uint8_t* p, std::size_t n) { g_out.add(remote, p, n); }

  void send_dtls(const std::uint8_t* p, std::size_t n) {
    if (SSL_write(ssl, p, int(n)) <= 0) return;
    flush_dtls();
  }
  void flush_dtls() {
    std::uint8_t buf[1500];
    while (BIO_ctrl_pending(wbio) > 0) {
      int n = BIO_read(wbio, buf, sizeof buf);
      if (n <= 0) break;
      send_raw(buf, std::size_t(n));
    }
  }

  void fail(const std::string& why) {
    if (!open_reported) {
      open_reported = true;
      emit_json({{"id", id}, {"error", why}});
    }
  }

  // ---- ICE ----
  void send_check(std::int64_t now, bool nominate = true) {
    RAND_bytes(check_transaction, 12);
    StunWriter w(0x0001, check_transaction);
    std::string user = remote_ufrag + ":" + local_ufrag;
    w.attr(0x0006, user.data(), user.size());
    std::uint8_t priority[4];
    put32(priority, 0x6e7f1eff);  // peer-reflexive priority of a host candidate
    w.attr(0x0024, priority, 4);
    std::uint8_t tie[8];
    put64(tie, tiebreaker);
    w.attr(0x802A, tie, 8);                    // ICE-CONTROLLING
    if (nominate) w.attr(0x0025, nullptr, 0);  // USE-CANDIDATE: nominated by its first success
    w.finish(remote_pwd);
    send_raw(w.buf, w.len);
    signed_at = now_ns();
    next_check = now + 50'000'000;
  }

  void on_stun(const std::uint8_t* p, std::size_t n, const sockaddr_in& from, std::int64_t now) {
    if (n < 20 || get32(p + 4) != kCookie) return;
    const std::uint16_t type = get16(p);
    if (type == 0x0001) {  // a check from the server: answer it
      ++server_checks;
      if (drop_answers != 0) {
        if (drop_answers > 0) --drop_answers;
        return;
      }
      StunWriter w(0x0101, p + 8);
      std::uint8_t xor_address[8] = {0, 1};
      put16(xor_address + 2, std::uint16_t(ntohs(from.sin_port) ^ (kCookie >> 16)));
      put32(xor_address + 4, ntohl(from.sin_addr.s_addr) ^ kCookie);
      w.attr(0x0020, xor_address, 8);
      w.finish(forge_answers ? local_pwd + "x" : local_pwd);
      send_raw(w.buf, w.len);
      if (!forge_answers) signed_at = now_ns();
    } else if (type == 0x0101 && !ice_done && std::memcmp(p + 8, check_transaction, 12) == 0) {
      ice_done = true;
      SSL_do_handshake(ssl);
      flush_dtls();
    }
    (void)now;
  }

  // ---- DTLS ----
  void on_dtls(const std::uint8_t* p, std::size_t n, std::int64_t now) {
    BIO_write(rbio, p, int(n));
    if (!dtls_done) {
      int r = SSL_do_handshake(ssl);
      flush_dtls();
      if (r != 1) {
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail("DTLS handshake failed");
        return;
      }
      dtls_done = true;
      X509* cert = SSL_get1_peer_certificate(ssl);
      bool matches = cert && digest_text(cert) == remote_fingerprint;
      if (cert) X509_free(cert);
      if (!matches) return fail("the server's certificate does not match the answer's fingerprint");
    }
    std::uint8_t buf[2048];
    for (;;) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) break;
      on_sctp(buf, std::size_t(r), now);
    }
    flush_dtls();
  }

  // ---- SCTP ----
  void add_sack(SctpPacket& pkt) {
    // Gap blocks for what came past a gap, as runs of consecutive TSNs.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> blocks;
    for (auto it = above.begin(); it != above.end() && blocks.size() < 16;) {
      std::uint32_t start = *it, end = start;
      for (++it; it != above.end() && *it == end + 1; ++it) ++end;
      blocks.push_back({std::uint16_t(start - cumulative), std::uint16_t(end - cumulative)});
    }
    std::uint8_t* b = pkt.chunk(3, 0, 12 + 4 * blocks.size());
    put32(b, cumulative);
    put32(b + 4, 1 << 20);
    put16(b + 8, std::uint16_t(blocks.size()));
    put16(b + 10, 0);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      put16(b + 12 + 4 * i, blocks[i].first);
      put16(b + 14 + 4 * i, blocks[i].second);
    }
    sack_due = false;
  }

  void send_packet(SctpPacket& pkt) {
    pkt.seal();
    send_dtls(pkt.buf, pkt.len);
    signed_at = now_ns();
  }

  void send_data(std::uint32_t ppid, const std::uint8_t* payload, std::size_t n, bool unordered, std::int64_t now,
                 std::vector<std::uint8_t>* keep = nullptr) {
    SctpPacket pkt(local_port, remote_port, remote_tag);
    if (sack_due) add_sack(pkt);
    std::uint8_t* d = pkt.chunk(0, std::uint8_t((unordered ? 4 : 0) | 3), 12 + n);
    const std::uint32_t tsn = next_tsn++;
    put32(d, tsn);
    put16(d + 4, stream);
    put16(d + 6, 0);
    put32(d + 8, ppid);
    std::memcpy(d + 12, payload, n);
    outstanding.push_back({tsn, now});
    if (keep) {  // the DCEP open: kept without the SACK, to send again
      SctpPacket again(local_port, remote_port, remote_tag);
      std::uint8_t* a = again.chunk(0, 3, 12 + n);
      std::memcpy(a, d, 12 + n);
      again.seal();
      keep->assign(again.buf, again.buf + again.len);
      open_tsn = tsn;
    }
    send_packet(pkt);
  }

  void on_sctp(const std::uint8_t* p, std::size_t n, std::int64_t now) {
    if (n < 12) return;
    for (std::size_t at = 12; at + 4 <= n;) {
      const std::uint8_t type = p[at], flags = p[at + 1];
      const std::size_t len = get16(p + at + 2);
      if (len < 4 || at + len > n) break;
      const std::uint8_t* body = p + at + 4;
      const std::size_t body_len = len - 4;
      switch (type) {
        case 1:  // INIT: answer with INIT-ACK and a cookie
          if (body_len >= 16) on_init(body, now);
          break;
        case 10: {  // COOKIE-ECHO
          SctpPacket pkt(local_port, remote_port, remote_tag);
          pkt.chunk(11, 0, 0);
          send_packet(pkt);
          if (!established) {
            established = true;
            send_open(now);
          }
          break;
        }
        case 0:  // DATA
          if (body_len >= 12) on_data(body, body_len, now);
          break;
        case 3:  // SACK
          if (body_len >= 12) {
            const std::uint32_t ack = get32(body);
            if (!outstanding.empty() && !tsn_after(outstanding.front().first, ack)) rto = kInitialRto;
            while (!outstanding.empty() && !tsn_after(outstanding.front().first, ack)) outstanding.pop_front();
          }
          break;
        case 4: {  // HEARTBEAT: its information back
          if (!answer_heartbeats) break;
          SctpPacket pkt(local_port, remote_port, remote_tag);
          std::memcpy(pkt.chunk(5, 0, body_len), body, body_len);
          send_packet(pkt);
          break;
        }
        case 192:  // FORWARD-TSN
          if (body_len >= 4) {
            const std::uint32_t to = get32(body);
            if (tsn_after(to, cumulative)) {
              cumulative = to;
              while (!above.empty() && !tsn_after(*above.begin(), cumulative)) above.erase(above.begin());
              absorb();
            }
            due_sack(now);
          }
          break;
        case 6:  // ABORT
        case 7:  // SHUTDOWN
          established = false;
          break;
        default: break;
      }
      at += (len + 3) & ~std::size_t(3);
      (void)flags;
    }
  }

  void on_init(const std::uint8_t* body, std::int64_t now) {
    remote_tag = get32(body);
    const std::uint16_t their_out = get16(body + 8);
    const std::uint32_t their_tsn = get32(body + 12);
    cumulative = their_tsn - 1;
    above.clear();
    if (!local_tag) {
      local_tag = random32() | 1;
      next_tsn = random32();
    }
    SctpPacket pkt(local_port, remote_port, remote_tag);
    std::uint8_t* a = pkt.chunk(2, 0, 16 + 12 + 4 + 8);
    put32(a, local_tag);
    put32(a + 4, 1 << 20);  // a_rwnd
    put16(a + 8, 1024);     // outbound streams
    put16(a + 10, std::min<std::uint16_t>(1024, their_out));
    put32(a + 12, next_tsn);
    std::uint8_t* param = a + 16;
    put16(param, 7);  // state cookie
    put16(param + 2, 12);
    put64(param + 4, std::uint64_t(now));
    put16(param + 12, 0xC000);  // forward TSN supported
    put16(param + 14, 4);
    put16(param + 16, 0x8008);  // supported extensions: FORWARD-TSN
    put16(param + 18, 5);
    param[20] = 0xC0;
    param[21] = param[22] = param[23] = 0;
    send_packet(pkt);
  }

  void send_open(std::int64_t now) {
    const std::string label = "udp-test";
    std::vector<std::uint8_t> m(12 + label.size());
    m[0] = 0x03;  // DATA_CHANNEL_OPEN
    m[1] = 0x81;  // partially reliable by retransmissions, unordered
    put16(m.data() + 2, 0);
    put32(m.data() + 4, 0);  // no retransmissions
    put16(m.data() + 8, std::uint16_t(label.size()));
    put16(m.data() + 10, 0);
    std::memcpy(m.data() + 12, label.data(), label.size());
    send_data(50, m.data(), m.size(), false, now, &open_packet);
    open_sent = now;
  }

  void due_sack(std::int64_t now) {
    if (!sack_due) {
      sack_due = true;
      sack_since = now;
    }
  }

  void absorb() {
    while (!above.empty() && *above.begin() == cumulative + 1) {
      cumulative = *above.begin();
      above.erase(above.begin());
    }
  }

  void on_data(const std::uint8_t* body, std::size_t len, std::int64_t now) {
    const std::uint32_t tsn = get32(body);
    const std::uint32_t ppid = get32(body + 8);
    due_sack(now);
    if (!tsn_after(tsn, cumulative) || above.count(tsn)) return;  // a duplicate
    if (tsn == cumulative + 1) {
      cumulative = tsn;
      absorb();
    } else {
      above.insert(tsn);
    }
    const std::uint8_t* payload = body + 12;
    const std::size_t n = len - 12;
    if (ppid == 50) {
      if (n >= 1 && payload[0] == 0x02 && !open) {  // DATA_CHANNEL_ACK
        open = true;
        open_packet.clear();
        if (!open_reported) {
          open_reported = true;
          emit_json({{"id", id}, {"open", "udp-test"}});
        }
      }
      return;
    }
    if (ppid == 53 || ppid == 51) on_reply(payload, n, now);
  }

  // ---- the test messages ----
  void send_message(std::int64_t now) {
    RateRun& r = *run;
    std::uint8_t buf[1200] = {};
    const std::size_t size = std::min<std::size_t>(std::size_t(r.size), 1100);
    put32(buf, std::uint32_t(id));
    put32(buf + 4, r.sent);
    put64(buf + 8, std::uint64_t(now_ns()));
    ++r.sent;
    if (udp) {
      send_raw(buf, size);
    } else {
      send_data(53, buf, size, true, now);
    }
  }

  void on_reply(const std::uint8_t* p, std::size_t n, std::int64_t now) {
    if (!run) return;
    RateRun& r = *run;
    if (n < 16 || int(get32(p)) != id || get32(p + 4) >= r.sent) {
      ++r.mismatched;
      return;
    }
    if (n != std::size_t(r.size)) ++r.mismatched;
    const std::uint32_t seq = get32(p + 4);
    if (r.seen[seq]) {
      ++r.duplicates;
      return;
    }
    r.seen[seq] = 1;
    if (std::int64_t(seq) < r.highest) ++r.reordered;
    else r.highest = seq;
    ++r.received;
    r.rtts.push_back(now - std::int64_t(get64(p + 8)));
  }

  // Timers: ICE checks until one succeeds, DTLS retransmissions, the DCEP open until it
  // is acknowledged, a SACK that found no DATA to ride on, and giving up chunks the
  // server never acknowledged.
  void tick(std::int64_t now) {
    if (udp || frozen) return;
    if (!ice_done && !remote_pwd.empty() && now >= next_check) send_check(now);
    if (ice_done && own_checks_every && now >= next_own_check) {
      send_check(now, false);
      next_own_check = now + own_checks_every;
    }
    if (ice_done && !dtls_done) {
      timeval tv{};
      if (DTLSv1_get_timeout(ssl, &tv) && tv.tv_sec == 0 && tv.tv_usec == 0) {
        DTLSv1_handle_timeout(ssl);
        flush_dtls();
      }
    }
    if (!established) {
      if (!open_reported && answered_at && now - answered_at > 20'000'000'000)
        fail("channel udp-test did not open within 20 s");
      return;
    }
    if (!open_packet.empty() && now - open_sent > 500'000'000) {
      send_dtls(open_packet.data(), open_packet.size());
      open_sent = now;
    }
    if (sack_due && now - sack_since > 200'000'000) {
      SctpPacket pkt(local_port, remote_port, remote_tag);
      add_sack(pkt);
      send_packet(pkt);
    }
    // maxRetransmits 0: what the retransmission timer would resend is given up instead,
    // with one FORWARD-TSN, and the timer backs off while the server acknowledges nothing.
    if (!outstanding.empty() && now - outstanding.front().second > rto &&
        !(open_packet.size() && outstanding.front().first == open_tsn)) {
      std::uint32_t forward = 0;
      while (!outstanding.empty() && now - outstanding.front().second > rto &&
             !(open_packet.size() && outstanding.front().first == open_tsn)) {
        forward = outstanding.front().first;
        outstanding.pop_front();
      }
      SctpPacket pkt(local_port, remote_port, remote_tag);
      put32(pkt.chunk(192, 0, 4), forward);
      send_packet(pkt);
      rto = std::min<std::int64_t>(rto * 2, kMaxRto);
    }
  }

  void close() {
    if (udp) return;
    if (established) {
      SctpPacket pkt(local_port, remote_port, remote_tag);
      pkt.chunk(6, 0, 0);  // ABORT
      send_packet(pkt);
    }
    if (ssl && dtls_done) {
      SSL_shutdown(ssl);
      flush_dtls();
    }
  }
};

void forget(Peer& p) {
  if (p.udp) {
    auto key = address_key(p.remote);
    if (--g_floors[key] == 0) g_floors.erase(key);
  } else if (p.remote.sin_port) {
    auto it = g_by_address.find(address_key(p.remote));
    if (it != g_by_address.end() && it->second == &p) g_by_address.erase(it);
  }
}

std::string offer_for(Peer& p) {
  std::ostringstream sdp;
  sdp << "v=0\r\n"
      << "o=- " << (std::uint64_t(random32()) << 20 | p.id) << " 2 IN IP4 127.0.0.1\r\n"
      << "s=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=msid-semantic: WMS\r\n"
      << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      << "c=IN IP4 0.0.0.0\r\n"
      << "a=candidate:1 1 udp 2122260223 " << g_address << " " << g_port << " typ host generation 0\r\n"
      << "a=ice-ufrag:" << p.local_ufrag << "\r\n"
      << "a=ice-pwd:" << p.local_pwd << "\r\n"
      << "a=ice-options:trickle\r\n"
      << "a=fingerprint:sha-256 " << g_fingerprint << "\r\n"
      << "a=setup:actpass\r\n"
      << "a=mid:0\r\n"
      << "a=sctp-port:5000\r\n"
      << "a=max-message-size:262144\r\n";
  return sdp.str();
}

std::string take_answer(Peer& p, const std::string& sdp) {
  std::istringstream in(sdp);
  std::string line, setup;
  bool have_candidate = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto value = [&](const char* prefix) -> std::optional<std::string> {
      const std::size_t n = std::strlen(prefix);
      if (line.compare(0, n, prefix) == 0) return line.substr(n);
      return std::nullopt;
    };
    if (auto ufrag = value("a=ice-ufrag:")) p.remote_ufrag = *ufrag;
    else if (auto pwd = value("a=ice-pwd:")) p.remote_pwd = *pwd;
    else if (auto fingerprint = value("a=fingerprint:sha-256 ")) p.remote_fingerprint = *fingerprint;
    else if (auto role = value("a=setup:")) setup = *role;
    else if (auto sctp_port = value("a=sctp-port:")) p.remote_port = std::uint16_t(std::stoi(*sctp_port));
    else if (auto candidate = value("a=candidate:"); candidate && !have_candidate) {
      std::istringstream f(*candidate);
      std::string foundation, component, transport, priority, address, port;
      f >> foundation >> component >> transport >> priority >> address >> port;
      in_addr a{};
      if ((transport == "udp" || transport == "UDP") && inet_pton(AF_INET, address.c_str(), &a) == 1) {
        p.remote.sin_family = AF_INET;
        p.remote.sin_addr = a;
        p.remote.sin_port = htons(std::uint16_t(std::stoi(port)));
        have_candidate = true;
      }
    }
  }
  if (p.remote_ufrag.empty() || p.remote_pwd.empty()) return "answer has no ICE credentials";
  if (p.remote_fingerprint.empty()) return "answer has no sha-256 fingerprint";
  if (!have_candidate) return "answer has no IPv4 UDP candidate";
  if (setup != "passive") return "answer's a=setup:" + setup + " (only passive is handled: we are the DTLS client)";
  // The DTLS client picks even stream ids.
  p.stream = 0;
  return "";
}

void create_ssl(Peer& p) {
  p.ssl = SSL_new(g_ctx);
  p.rbio = BIO_new(BIO_s_mem());
  p.wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(p.rbio, -1);
  BIO_set_mem_eof_return(p.wbio, -1);
  SSL_set_bio(p.ssl, p.rbio, p.wbio);
  SSL_set_connect_state(p.ssl);
  DTLS_set_link_mtu(p.ssl, 1200);
}

std::string rate_result(Peer& p) {
  RateRun& r = *p.run;
  std::string out;
  out.reserve(256 + 9 * r.rtts.size());
  out += "{\"id\":" + std::to_string(p.id) + ",\"result\":{\"sent\":" + std::to_string(r.sent) +
         ",\"received\":" + std::to_string(r.received) + ",\"lost\":" + std::to_string(r.sent - r.received) +
         ",\"duplicates\":" + std::to_string(r.duplicates) + ",\"reordered\":" + std::to_string(r.reordered) +
         ",\"mismatched\":" + std::to_string(r.mismatched) + ",\"late\":" + std::to_string(r.late) + ",\"rtts\":[";
  char num[32];
  for (std::size_t i = 0; i < r.rtts.size(); ++i) {
    int n = std::snprintf(num, sizeof num, i ? ",%.4f" : "%.4f", double(r.rtts[i]) / 1e6);
    out.append(num, std::size_t(n));
  }
  out += "]}}";
  return out;
}

void handle(const json& msg, std::int64_t now) {
  const int id = msg.value("id", 0);
  auto error = [&](const std::string& why) { emit_json({{"id", id}, {"error", why}}); };
  if (msg.contains("new")) {
    if (auto old = g_peers.find(id); old != g_peers.end()) {
      old->second->close();
      forget(*old->second);
      g_peers.erase(old);
    }
    auto p = std::make_unique<Peer>();
    p->id = id;
    p->local_ufrag = random_text(8);
    p->local_pwd = random_text(24);
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&p->tiebreaker), 8);
    create_ssl(*p);
    emit_json({{"id", id}, {"offer", offer_for(*p)}});
    g_peers[id] = std::move(p);
  } else if (msg.contains("answer")) {
    auto it = g_peers.find(id);
    if (it == g_peers.end()) return error("no peer " + std::to_string(id));
    Peer& p = *it->second;
    if (auto why = take_answer(p, msg["answer"].get<std::string>()); !why.empty()) return error(why);
    auto key = address_key(p.remote);
    if (g_by_address.count(key) || g_floors.count(key)) return error("two peers at one server address");
    g_by_address[key] = &p;
    p.answered_at = now;
    p.send_check(now);
  } else if (msg.contains("udp")) {
    auto p = std::make_unique<Peer>();
    p->id = id;
    p->udp = true;
    p->remote.sin_family = AF_INET;
    inet_pton(AF_INET, msg["udp"]["host"].get<std::string>().c_str(), &p->remote.sin_addr);
    p->remote.sin_port = htons(std::uint16_t(msg["udp"]["port"].get<int>()));
    if (g_by_address.count(address_key(p->remote))) return error("a WebRTC peer is at that address");
    if (auto old = g_peers.find(id); old != g_peers.end()) {
      old->second->close();
      forget(*old->second);
      g_peers.erase(old);
    }
    ++g_floors[address_key(p->remote)];
    g_peers[id] = std::move(p);
    emit_json({{"id", id}, {"open", "udp"}});
  } else if (msg.contains("run")) {
    auto it = g_peers.find(id);
    if (it == g_peers.end()) return error("no peer " + std::to_string(id));
    Peer& p = *it->second;
    if (msg["run"] != "rate") return error("unknown run " + msg["run"].dump());
    if (!p.udp && !p.open) return error("not open");
    auto r = std::make_unique<RateRun>();
    const double rate = msg.value("ratePerSecond", 64.0), seconds = msg.value("seconds", 20.0);
    r->size = std::max(16, msg.value("size", 100));  // peer id, sequence number, send time
    r->total = std::uint32_t(rate * seconds + 0.5);
    r->interval = std::int64_t(1e9 / rate);
    r->timeout = std::int64_t(msg.value("timeoutMs", 2000)) * 1'000'000;
    r->seen.assign(r->total, 0);
    r->rtts.reserve(r->total);
    std::uint32_t phase;
    RAND_bytes(reinterpret_cast<std::uint8_t*>(&phase), sizeof phase);
    r->next = now + std::int64_t(phase % std::uint32_t(r->interval));  // each peer at its own phase
    r->last_sent = now;
    g_due.push({r->next, id});
    p.run = std::move(r);
  } else if (msg.contains("consent")) {
    auto it = g_peers.find(id);
    if (it == g_peers.end()) return error("no peer " + std::to_string(id));
    Peer& p = *it->second;
    const json& c = msg["consent"];
    p.drop_answers = c.value("dropAnswers", p.drop_answers);
    p.forge_answers = c.value("forgeAnswers", p.forge_answers);
    p.frozen = c.value("frozen", p.frozen);
    p.answer_heartbeats = c.value("heartbeats", p.answer_heartbeats);
    p.own_checks_every = std::int64_t(c.value("checkEveryMs", p.own_checks_every / 1'000'000)) * 1'000'000;
    p.next_own_check = now + p.own_checks_every;
    emit_json({{"id", id}, {"consent", {{"serverChecks", p.server_checks}, {"signedAt", p.signed_at}}}});
  } else if (msg.contains("close")) {
    if (auto it = g_peers.find(id); it != g_peers.end()) {
      it->second->close();
      forget(*it->second);
      g_peers.erase(it);
    }
    // The reply says the goodbye is sent, and a driver may kill us once it reads it.
    g_out.flush();
    emit_json({{"id", id}, {"closed", true}});
  } else {
    error("unknown command");
  }
}

std::string first_address() {
  ifaddrs* list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0) return found;
  for (auto* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  g_address = argc > 1 ? argv[1] : first_address();
  if (g_address.empty()) {
    std::fprintf(stderr, "lean_client: no address to offer\n");
    return 1;
  }
  make_context();
  g_socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int buffer = 8 << 20;
  setsockopt(g_socket, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(g_socket, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, g_address.c_str(), &local.sin_addr);
  if (bind(g_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("lean_client: bind");
    return 1;
  }
  socklen_t length = sizeof local;
  getsockname(g_socket, reinterpret_cast<sockaddr*>(&local), &length);
  g_port = ntohs(local.sin_port);
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);

  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = 0;
  epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev);
  ev.data.fd = g_socket;
  epoll_ctl(ep, EPOLL_CTL_ADD, g_socket, &ev);

  std::string input;
  std::uint8_t rx[kBatch][2048];
  iovec rx_iov[kBatch];
  mmsghdr rx_msgs[kBatch];
  sockaddr_in rx_from[kBatch];
  std::int64_t next_tick = now_ns();
  bool quit = false;

  while (!quit) {
    std::int64_t now = now_ns();
    // The next thing due: a message of some rate run, or the timers' tick.
    std::int64_t due = next_tick;
    if (!g_due.empty()) due = std::min(due, g_due.top().first);
    timespec wait{};
    const std::int64_t left = std::max<std::int64_t>(0, due - now);
    wait.tv_sec = left / 1'000'000'000;
    wait.tv_nsec = left % 1'000'000'000;
    epoll_event events[4];
    const int ready = epoll_pwait2(ep, events, 4, &wait, nullptr);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == 0) {
        char buf[1 << 16];
        for (;;) {
          ssize_t n = read(0, buf, sizeof buf);
          if (n == 0) quit = true;
          if (n <= 0) break;
          input.append(buf, std::size_t(n));
        }
        std::size_t start = 0;
        for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n', start)) {
          auto msg = json::parse(input.begin() + std::ptrdiff_t(start), input.begin() + std::ptrdiff_t(nl), nullptr,
                                 false);
          start = nl + 1;
          if (msg.is_discarded() || !msg.is_object()) continue;
          if (msg.value("quit", false)) {
            quit = true;
            break;
          }
          handle(msg, now_ns());
        }
        input.erase(0, start);
      } else {
        for (;;) {
          for (std::size_t k = 0; k < kBatch; ++k) {
            rx_iov[k] = {rx[k], sizeof rx[k]};
            rx_msgs[k] = {};
            rx_msgs[k].msg_hdr.msg_name = &rx_from[k];
            rx_msgs[k].msg_hdr.msg_namelen = sizeof rx_from[k];
            rx_msgs[k].msg_hdr.msg_iov = &rx_iov[k];
            rx_msgs[k].msg_hdr.msg_iovlen = 1;
          }
          const int got = recvmmsg(g_socket, rx_msgs, kBatch, 0, nullptr);
          if (got <= 0) break;
          for (int k = 0; k < got; ++k) {
            const std::uint8_t* d = rx[k];
            const std::size_t n = rx_msgs[k].msg_len;
            const std::int64_t at = now_ns();
            const auto key = address_key(rx_from[k]);
            if (auto it = g_by_address.find(key); it != g_by_address.end()) {
              Peer& p = *it->second;
              if (p.frozen) continue;
              if (n > 0 && d[0] < 4) p.on_stun(d, n, rx_from[k], at);
              else if (n > 0 && d[0] >= 20 && d[0] <= 63) p.on_dtls(d, n, at);
            } else if (g_floors.count(key) && n >= 4) {
              if (auto peer = g_peers.find(int(get32(d))); peer != g_peers.end() && peer->second->udp)
                peer->second->on_reply(d, n, at);
            }
          }
          g_out.flush();  // SACKs and ICE answers go out before the next batch is read
          if (got < int(kBatch)) break;
        }
      }
    }
    now = now_ns();
    // Rate runs: every message due now (or within 20 us: sent together).
    while (!g_due.empty() && g_due.top().first <= now + 20'000) {
      auto [when, id] = g_due.top();
      g_due.pop();
      auto it = g_peers.find(id);
      if (it == g_peers.end() || !it->second->run || it->second->run->next != when) continue;  // gone or replaced
      Peer& p = *it->second;
      RateRun& r = *p.run;
      if (now - when > 1'000'000) ++r.late;
      p.send_message(now);
      r.next += r.interval;
      r.last_sent = now;
      if (r.sent < r.total) g_due.push({r.next, id});
    }
    g_out.flush();
    if (now >= next_tick) {
      // Results of the runs that have sent everything and waited out their time-out.
      for (auto& [id, p] : g_peers) {
        if (p->run && p->run->sent >= p->run->total && now - p->run->last_sent >= p->run->timeout) {
          emit(rate_result(*p));
          p->run.reset();
        }
      }
      for (auto& [id, p] : g_peers) p->tick(now);
      g_out.flush();
      next_tick = now + 20'000'000;
    }
  }
  for (auto& [id, p] : g_peers) p->close();
  g_out.flush();
  return 0;
}
