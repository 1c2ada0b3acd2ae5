/*
 * Provides the pieces the SCTP transport tests are built from: TestLoop keeps a GLib context owned
 * by the test thread and iterates it until a condition holds, and Link carries packets in one
 * direction by queuing them and delivering them later from an idle source on that context.
 * ScriptedPeer is a usrsctp socket registered with the runtime as an endpoint: packets usrsctp
 * produces for it leave through on_output and send_packet, and packets from the wire enter through
 * receive. Each receive, send or socket event drains the socket into the public received, resets,
 * connected and lost fields that tests poll. chunks_of and dcep_open parse and build the wire
 * formats the tests assert on and inject.
 */
#pragma once
// In-process stand-ins for the SCTP transport's tests: a GLib loop driven by the test
// thread, a packet wire between two endpoints, and a scripted usrsctp peer that plays
// the browser (opens channels, sends every payload kind, resets streams, aborts).

#include "dcep.hpp"
#include "usrsctp_runtime.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace rtc_test {

using Bytes = std::vector<std::uint8_t>;
namespace runtime = platform::rtc::detail::usrsctp_runtime;

// Copies the characters as raw bytes, with no terminator.
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The test thread owns the context for the whole test, as the stack's loop thread does.
class TestLoop {
 public:
  // The context is acquired for the object's whole life and released only after pending sources
  // have run in the destructor.
  TestLoop() : context_(g_main_context_new()) { g_main_context_acquire(context_); }
  ~TestLoop() {
    // Let deferred closes run before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_release(context_);
    g_main_context_unref(context_);
  }
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  GMainContext* context() const { return context_; }

  // Iterates until pred() holds; false when the time ran out first.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // GLib's monotonic clock counts microseconds, so the default 20 s becomes a deadline
    // 20,000,000 µs ahead.
    const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
    while (!pred()) {
      const gint64 now = g_get_monotonic_time();
      if (now >= deadline) return false;
      // The timeout bounds the blocking iteration by the deadline even if nothing else becomes
      // ready; the + 1 rounds up so truncation never wakes early, e.g. 1500 µs left gives 1500 /
      // 1000 + 1 = 2 ms.
      GSource* wake = g_timeout_source_new(static_cast<guint>((deadline - now) / 1000 + 1));
      g_source_set_callback(
          wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(wake, context_);
      // Blocks until at least one source dispatches, after which pred() is checked again.
      g_main_context_iteration(context_, TRUE);
      // The wake source is destroyed whether or not it fired, so timeouts do not pile up across
      // iterations.
      g_source_destroy(wake);
      g_source_unref(wake);
    }
    return true;
  }

  // Runs everything that is ready now.
  void settle() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

 private:
  GMainContext* context_;
};

// One direction of the wire: packets are delivered later from the loop, never inside
// the sender's call (which runs inside usrsctp).
class Link {
 public:
  // The context is not owned; it must outlive the link.
  explicit Link(GMainContext* context) : context_(context) {}
  ~Link() {
    // A pending idle source is removed so run() can never be dispatched with a destroyed Link as
    // its data.
    if (idle_) {
      g_source_destroy(idle_);
      g_source_unref(idle_);
    }
  }

  std::function<void(std::span<const std::uint8_t>)> deliver;
  // Answers true for a packet to lose.
  std::function<bool(std::span<const std::uint8_t>)> drop;
  // Filled before the drop check, so tests can count chunks in packets the wire lost as well as in
  // those it delivered.
  std::vector<Bytes> carried;  // every packet sent, lost ones included

  void push(std::span<const std::uint8_t> packet) {
    carried.emplace_back(packet.begin(), packet.end());
    if (drop && drop(packet)) return;
    queue_.emplace_back(packet.begin(), packet.end());
    // One idle source serves a whole batch: pushes made before it fires only join the queue.
    if (idle_) return;
    idle_ = g_idle_source_new();
    g_source_set_callback(idle_, &Link::run, this, nullptr);
    g_source_attach(idle_, context_);
  }

 private:
  static gboolean run(gpointer self) {
    auto* link = static_cast<Link*>(self);
    // idle_ is cleared and the queue taken before delivering, so a deliver callback that pushes
    // onto this link schedules a fresh source and does not lose its packet.
    g_source_unref(link->idle_);
    link->idle_ = nullptr;
    auto packets = std::move(link->queue_);
    // The moved-from deque is cleared to leave it in a known empty state.
    link->queue_.clear();
    for (auto& packet : packets) {
      if (link->deliver) link->deliver(packet);
    }
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GSource* idle_ = nullptr;
  std::deque<Bytes> queue_;
};

// Chunks of one SCTP packet: type, flags and, for DATA, the TSN, stream and PPID.
struct Chunk {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t tsn = 0;
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
};

inline std::vector<Chunk> chunks_of(std::span<const std::uint8_t> packet) {
  std::vector<Chunk> out;
  // Chunks begin after the 12-byte SCTP common header.
  std::size_t at = 12;
  auto be16 = [&](std::size_t i) { return static_cast<std::uint16_t>(packet[i] << 8 | packet[i + 1]); };
  auto be32 = [&](std::size_t i) { return std::uint32_t{be16(i)} << 16 | be16(i + 2); };
  while (at + 4 <= packet.size()) {
    Chunk chunk;
    chunk.type = packet[at];
    chunk.flags = packet[at + 1];
    const std::size_t length = be16(at + 2);
    // A declared length below the 4-byte chunk header would never advance, so parsing stops there.
    if (length < 4) break;
    if (chunk.type == 0 && at + 16 <= packet.size()) {
      chunk.tsn = be32(at + 4);
      chunk.stream = be16(at + 8);
      chunk.ppid = be32(at + 12);
    }
    out.push_back(chunk);
    // Chunks are padded to 4-byte boundaries: a length of 21 moves on by 24.
    at += (length + 3) & ~std::size_t{3};
  }
  return out;
}

// SCTP chunk type codes, and the U (unordered) bit of a DATA chunk's flags.
inline constexpr std::uint8_t kDataChunk = 0x00;
inline constexpr std::uint8_t kInitAckChunk = 0x02;
inline constexpr std::uint8_t kSackChunk = 0x03;
inline constexpr std::uint8_t kForwardTsnChunk = 0xc0;
inline constexpr std::uint8_t kAbortChunk = 0x06;
inline constexpr std::uint8_t kUnorderedFlag = 0x04;

inline Bytes dcep_open(std::uint8_t channel_type, std::uint32_t reliability, std::string_view label,
                       std::string_view protocol = {}) {
  // A DCEP DATA_CHANNEL_OPEN: message type 0x03, the channel type, priority 0x0100, then the
  // big-endian reliability parameter, 16-bit label and protocol lengths, and the label and
  // protocol bytes; "echo" with no protocol gives 12 + 4 = 16 bytes.
  Bytes out{0x03, channel_type, 0x01, 0x00};
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(reliability >> shift));
  out.push_back(static_cast<std::uint8_t>(label.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(label.size()));
  out.push_back(static_cast<std::uint8_t>(protocol.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(protocol.size()));
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), protocol.begin(), protocol.end());
  return out;
}

// A bare usrsctp association, scripted by the test, that speaks to the transport the
// way a browser does.
class ScriptedPeer : public runtime::Endpoint, public std::enable_shared_from_this<ScriptedPeer> {
 public:
  struct Received {
    std::uint16_t stream;
    std::uint32_t ppid;
    Bytes data;
    bool unordered;
  };

  // The constructor is private so every peer lives in a shared_ptr, which weak_from_this() needs
  // before attach can keep a weak reference to it.
  static std::shared_ptr<ScriptedPeer> create(GMainContext* context) {
    auto peer = std::shared_ptr<ScriptedPeer>(new ScriptedPeer(context));
    peer->address_ = runtime::attach(context, peer->weak_from_this());
    return peer;
  }

  // Teardown runs in order: the pending read source is removed, the endpoint detached, and the
  // socket closed unless abort() already did.
  ~ScriptedPeer() override {
    if (idle_) {
      g_source_destroy(idle_);
      g_source_unref(idle_);
    }
    if (address_) runtime::detach(address_);
    if (socket_) runtime::close_socket(context_, socket_, address_);
  }

  // Receives every packet usrsctp produces for this association, through on_output.
  std::function<void(std::span<const std::uint8_t>)> send_packet;

  std::vector<Received> received;
  // One entry per stream reset notification: its flags and the stream ids it listed.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> resets;  // flags, streams
  bool connected = false;
  bool lost = false;  // the association ended

  void start(std::uint16_t port = 5000) {
    // The whole socket setup happens inside one runtime::Call scope, as every other usrsctp call
    // in this class does.
    runtime::Call call;
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    // Non-blocking, so read() stops when usrsctp_recvv has nothing more instead of waiting.
    usrsctp_set_non_blocking(socket_, 1);
    runtime::watch(socket_, address_);
    const int on = 1;
    // Makes usrsctp_recvv fill sctp_rcvinfo, from which read() takes each message's stream, PPID
    // and unordered flag.
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    const linger abort_on_close{1, 0};
    // A zero linger makes closing the socket abort the association, which abort() relies on.
    usrsctp_setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    const sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
    // Subscribes to the two notification kinds notification() parses: association changes and
    // stream resets.
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
      const sctp_event event{SCTP_FUTURE_ASSOC, type, 1};
      usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    const int buffer = 1024 * 1024;
    usrsctp_setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    usrsctp_setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_conn address{};
    address.sconn_family = AF_CONN;
    address.sconn_port = htons(port);
    address.sconn_addr = address_;
    usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  // After abort() the socket is gone and packets are ignored; otherwise anything the input made
  // readable is drained at once.
  void receive(std::span<const std::uint8_t> packet) {
    if (!socket_) return;
    {
      runtime::Call call;
      usrsctp_conninput(address_, packet.data(), packet.size(), 0);
    }
    read();
  }

  bool send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data, bool unordered = false) {
    sctp_sndinfo info{};
    info.snd_sid = stream;
    // SCTP_EOR makes each call one complete message.
    info.snd_flags = SCTP_EOR | (unordered ? SCTP_UNORDERED : 0);
    // The PPID is passed in network byte order; read() converts received PPIDs back with ntohl.
    info.snd_ppid = htonl(ppid);
    ssize_t n;
    {
      runtime::Call call;
      n = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
    }
    read();
    // True only when usrsctp accepted the message, not once it was delivered.
    return n >= 0;
  }

  bool open_channel(std::uint16_t stream, std::uint8_t channel_type, std::uint32_t reliability, std::string_view label,
                    std::string_view protocol = {}) {
    return send(stream, platform::rtc::detail::ppid::kDcep, dcep_open(channel_type, reliability, label, protocol));
  }

  void reset(const std::vector<std::uint16_t>& streams) {
    // sctp_reset_streams is followed in the same buffer by the 16-bit stream ids: two streams add
    // 4 bytes.
    Bytes buffer(sizeof(sctp_reset_streams) + streams.size() * 2);
    auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = static_cast<std::uint16_t>(streams.size());
    std::memcpy(buffer.data() + sizeof(sctp_reset_streams), streams.data(), streams.size() * 2);
    runtime::Call call;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(), static_cast<socklen_t>(buffer.size()));
  }

  // The browser's pc.close(): an ABORT.
  void abort() {
    runtime::close_socket(context_, socket_, address_);
    // A null socket turns receive() and read() into no-ops and keeps the destructor from closing
    // it again.
    socket_ = nullptr;
  }

  // A graceful SHUTDOWN.
  void shutdown() {
    runtime::Call call;
    usrsctp_shutdown(socket_, SHUT_WR);
  }

  std::size_t count(std::uint16_t stream, std::uint32_t ppid) const {
    std::size_t n = 0;
    // Counts complete messages only; partial reads still in partial_ are not included.
    for (auto& r : received) n += r.stream == stream && r.ppid == ppid;
    return n;
  }

  void on_output(std::span<const std::uint8_t> packet) override {
    if (send_packet) send_packet(packet);
  }

  void on_socket_event() override {
    // At most one read is pending; later events before it runs are covered by it.
    if (idle_) return;
    idle_ = g_idle_source_new();
    g_source_set_callback(
        idle_,
        [](gpointer data) -> gboolean {
          // The idle source holds a heap-allocated weak_ptr, deleted by the destroy notifier, so a
          // peer destroyed before the source fires is simply not read.
          if (auto self = static_cast<std::weak_ptr<ScriptedPeer>*>(data)->lock()) {
            g_source_unref(self->idle_);
            self->idle_ = nullptr;
            self->read();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<ScriptedPeer>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<ScriptedPeer>*>(data); });
    g_source_attach(idle_, context_);
  }

 private:
  explicit ScriptedPeer(GMainContext* context) : context_(context) {}

  void read() {
    while (socket_) {
      // A 128 KiB buffer on the stack; larger messages arrive over several reads and are joined in
      // partial_.
      std::uint8_t buffer[1 << 17];
      sctp_rcvinfo info{};
      socklen_t info_length = sizeof info;
      unsigned int info_type = 0;
      int flags = 0;
      ssize_t n;
      {
        runtime::Call call;
        n = usrsctp_recvv(socket_, buffer, sizeof buffer, nullptr, nullptr, &info, &info_length, &info_type, &flags);
      }
      // Zero or less means nothing more is ready (the socket is non-blocking) or the association
      // ended.
      if (n <= 0) return;
      if (flags & MSG_NOTIFICATION) {
        notification({buffer, static_cast<std::size_t>(n)});
        continue;
      }
      partial_.insert(partial_.end(), buffer, buffer + n);
      // Without MSG_EOR the message continues in the next read.
      if (!(flags & MSG_EOR)) continue;
      received.push_back(
          {info.rcv_sid, ntohl(info.rcv_ppid), std::move(partial_), (info.rcv_flags & SCTP_UNORDERED) != 0});
      // Resets the moved-from buffer to a known empty state for the next message.
      partial_.clear();
    }
  }

  void notification(std::span<const std::uint8_t> piece) {
    sctp_notification n{};
    // The zeroed union is filled with at most its own size, so a shorter notification leaves the
    // rest zero.
    std::memcpy(&n, piece.data(), std::min(piece.size(), sizeof n));
    if (n.sn_header.sn_type == SCTP_ASSOC_CHANGE) {
      if (n.sn_assoc_change.sac_state == SCTP_COMM_UP) connected = true;
      if (n.sn_assoc_change.sac_state == SCTP_COMM_LOST || n.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP) {
        lost = true;
      }
    } else if (n.sn_header.sn_type == SCTP_STREAM_RESET_EVENT) {
      sctp_stream_reset_event event{};
      std::memcpy(&event, piece.data(), sizeof event);
      // strreset_length covers the event header and the trailing 16-bit stream ids: sizeof event +
      // 4 means two streams.
      std::vector<std::uint16_t> streams((event.strreset_length - sizeof event) / 2);
      if (!streams.empty()) std::memcpy(streams.data(), piece.data() + sizeof event, streams.size() * 2);
      resets.emplace_back(event.strreset_flags, std::move(streams));
    }
  }

  GMainContext* context_;
  void* address_ = nullptr;
  struct socket* socket_ = nullptr;
  GSource* idle_ = nullptr;
  Bytes partial_;
};

}  // namespace rtc_test
