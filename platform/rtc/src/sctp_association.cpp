// The SCTP association on usrsctp in AF_CONN mode (see sctp_association.hpp for its
// threads, turns and pump).

#include "sctp_association.hpp"

#include "rtc_log.hpp"
#include "log/guard.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::rtc::detail {
namespace {

namespace runtime = usrsctp_runtime;

constexpr std::uint16_t kStreams = 1024;    // enough for every channel a browser opens
constexpr int kSocketBuffer = 1024 * 1024;  // must exceed the largest message
// Largest SCTP packet: one DTLS 1.2 AES-GCM record (37 bytes of overhead) in a
// 1200-byte datagram. usrsctp's AF_CONN path MTU leaves out the 12-byte common header
// (usrsctp 0.9.5.0).
constexpr std::uint32_t kMaxPacket = 1200 - 37;
constexpr std::uint32_t kPathMtu = kMaxPacket - 12;
constexpr std::size_t kQueuedSendLimit = 1024 * 1024;  // messages from other threads awaiting the loop
constexpr std::size_t kEarlyPacketLimit = 32;          // packets before start()
constexpr std::size_t kForeignOutputLimit = 256;       // timer packets awaiting the owner loop
constexpr std::size_t kReadBuffer = 128 * 1024;

const char* const kNotOpen = "data channel is not open";
const char* const kBufferFull = "send buffer is full";

std::string send_error(int error, std::size_t size) {
  switch (error) {
    case EWOULDBLOCK: return kBufferFull;
    case EMSGSIZE: return fmt::format("message of {} bytes does not fit the send buffer", size);
    case ENOTCONN:
    case EPIPE:
    case ECONNRESET: return kNotOpen;
    default: return fmt::format("send failed: {}", std::strerror(error));
  }
}

}  // namespace

SctpAssociation::SctpAssociation(GMainContext* loop, SctpParameters params, SctpCallbacks callbacks)
    : loop_(g_main_context_ref(loop)),
      params_(params),
      callbacks_(std::make_shared<const SctpCallbacks>(std::move(callbacks))) {}

SctpAssociation::~SctpAssociation() {
  // Dropped without close(): nobody is left to carry an ABORT.
  callbacks_.reset();
  if (address_) runtime::detach(address_);
  if (socket_) runtime::close_socket(loop_, socket_, address_);
  if (g_main_context_is_owner(loop_)) {
    close_all_channels();
  } else {
    // The last reference went on another thread (a send held it): the close
    // handlers still run on the loop.
    using Channels = std::vector<std::shared_ptr<DataChannelImpl>>;
    auto channels = std::make_unique<Channels>(table_.release());
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) noexcept -> gboolean {
          platform::log::guard(rtc_log(), "the close handlers of a dropped association's channels", [&] {
            for (auto& channel : *static_cast<Channels*>(data)) channel->close_now();
          });
          return G_SOURCE_REMOVE;
        },
        channels.release(), [](gpointer data) { delete static_cast<Channels*>(data); });
    g_source_attach(idle, loop_);
    g_source_unref(idle);
  }
  g_main_context_unref(loop_);
}

void SctpAssociation::attach() { address_ = runtime::attach(loop_, weak_from_this()); }

void SctpAssociation::start() {
  if (started_ || closed_) return;
  started_ = true;
  if (runtime::busy()) {
    schedule_pump();  // the pump opens the socket
    return;
  }
  turn([this] { open_socket(); });
}

void SctpAssociation::receive_packet(std::span<const std::uint8_t> packet) {
  if (closed_ || ended_) return;
  if (!socket_ || runtime::busy()) {
    // Before start(), or inside a usrsctp callback: usrsctp takes it later.
    if (!socket_ && inbound_.size() >= kEarlyPacketLimit) return;
    inbound_.emplace_back(packet.begin(), packet.end());
    if (socket_ && !in_turn_) schedule_pump();
    return;
  }
  turn([&] {
    runtime::Call call;
    usrsctp_conninput(address_, packet.data(), packet.size(), 0);
  });
}

void SctpAssociation::close() {
  if (closed_.exchange(true)) return;
  if (runtime::busy()) {
    {
      std::lock_guard lock(mutex_);
      close_requested_ = true;
    }
    schedule_pump();
    return;
  }
  close_now();
}

SctpTransport::Held SctpAssociation::held() const { return {table_.channels(), table_.label_bytes()}; }

void SctpAssociation::on_output(std::span<const std::uint8_t> packet) {
  // DTLS and the socket write stay outside the stack's lock: on the owner the packet is
  // kept and sent when the turn ends or, from the timers or a close outside a turn, as
  // soon as the lock is let go.
  if (runtime::in_turn_of(this)) {
    keep_owner_output(packet);
    return;
  }
  if (g_main_context_is_owner(loop_)) {
    keep_owner_output(packet);
    if (!release_asked_) {
      release_asked_ = true;
      runtime::when_released(weak_from_this());
    }
    return;
  }
  // From the timers on another loop (a retransmission, a SACK, a heartbeat): DTLS
  // belongs to ours.
  {
    std::lock_guard lock(mutex_);
    if (foreign_output_.size() >= kForeignOutputLimit) return;  // as a lost packet
    foreign_output_.emplace_back(packet.begin(), packet.end());
  }
  schedule_pump();
}

void SctpAssociation::on_released() {
  release_asked_ = false;
  if (!in_turn_) send_owner_output();
}

void SctpAssociation::keep_owner_output(std::span<const std::uint8_t> packet) {
  if (owner_output_count_ == owner_output_.size()) owner_output_.emplace_back();
  owner_output_[owner_output_count_++].assign(packet.begin(), packet.end());
}

void SctpAssociation::on_socket_event() {
  if (runtime::in_turn_of(this)) {
    readable_ = true;  // read once the call that made it readable has returned
    return;
  }
  if (g_main_context_is_owner(loop_)) {
    readable_ = true;
    if (!in_turn_) schedule_pump();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    foreign_event_ = true;
  }
  schedule_pump();
}

Result<std::size_t> SctpAssociation::send_binary(DataChannelImpl& channel, std::span<const std::uint8_t> data) {
  const std::size_t limit = params_.remote_max_message_size;
  if (limit > 0 && data.size() > limit) {
    return base::unexpected(
        fmt::format("message of {} bytes exceeds the peer's limit of {} bytes", data.size(), limit));
  }
  if (closed_) return base::unexpected(kNotOpen);
  if ((runtime::in_turn_of(this) || g_main_context_is_owner(loop_)) && !runtime::busy()) return send_now(channel, data);

  // From another thread (or from inside usrsctp): the loop sends it.
  {
    std::lock_guard lock(mutex_);
    if (queued_bytes_ + data.size() > kQueuedSendLimit) return base::unexpected(kBufferFull);
    queued_sends_.push_back({channel.weak_from_this(), {data.begin(), data.end()}});
    queued_bytes_ += data.size();
  }
  schedule_pump();
  return data.size();
}

// Runs work, then feeds usrsctp what arrived meanwhile and reads what it has for us.
// Keeps the association alive throughout: a handler may drop the last reference.
template <class Work>
void SctpAssociation::turn(Work&& work) {
  if (in_turn_) {
    work();
    return;
  }
  auto self = shared_from_this();
  // A handler that threw leaves the turn here; the next turn sends what this one kept.
  struct Ends {
    bool& in_turn;
    ~Ends() { in_turn = false; }
  } ends{in_turn_};
  in_turn_ = true;
  runtime::Turn turn_here(address_, *this);
  work();
  flush();
  send_owner_output();
}

void SctpAssociation::send_owner_output() {
  const std::size_t count = std::exchange(owner_output_count_, 0);
  auto callbacks = callbacks_;
  if (!callbacks || !callbacks->send_packet) return;
  for (std::size_t i = 0; i < count; ++i) callbacks->send_packet(owner_output_[i]);
}

void SctpAssociation::flush() {
  while (socket_ && !closed_) {
    if (!inbound_.empty()) {
      auto packet = std::move(inbound_.front());
      inbound_.pop_front();
      runtime::Call call;
      usrsctp_conninput(address_, packet.data(), packet.size(), 0);
    } else if (readable_ && !ended_) {
      readable_ = false;
      read_all();
    } else {
      break;
    }
  }
}

void SctpAssociation::schedule_pump() {
  {
    std::lock_guard lock(mutex_);
    if (pump_scheduled_) return;
    pump_scheduled_ = true;
  }
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      idle,
      [](gpointer data) noexcept -> gboolean {
        platform::log::guard(rtc_log(), "the SCTP pump", [&] {
          if (auto self = static_cast<std::weak_ptr<SctpAssociation>*>(data)->lock()) self->pump();
        });
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<SctpAssociation>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<SctpAssociation>*>(data); });
  g_source_attach(idle, loop_);
  g_source_unref(idle);
}

void SctpAssociation::pump() {
  std::deque<QueuedSend> sends;
  std::deque<std::vector<std::uint8_t>> output;
  bool close_requested, event;
  {
    std::lock_guard lock(mutex_);
    pump_scheduled_ = false;
    sends.swap(queued_sends_);
    queued_bytes_ = 0;
    output.swap(foreign_output_);
    event = std::exchange(foreign_event_, false);
    close_requested = close_requested_;
  }
  if (close_requested) {
    close_now();
    return;
  }
  if (closed_) return;
  if (event) readable_ = true;
  if (auto callbacks = callbacks_; callbacks && callbacks->send_packet) {
    for (auto& packet : output) callbacks->send_packet(packet);
  }
  turn([&] {
    if (started_ && !socket_ && !ended_) open_socket();
    for (auto& send : sends) {
      auto channel = send.channel.lock();
      if (!channel || channel->ready_state() != DataChannelState::Open) continue;
      auto sent = send_now(*channel, send.data);
      if (!sent) channel->report_error(sent.error());
    }
  });
}

// The association ends outside the usrsctp call: its close handlers must not run with
// the stack's lock held.
void SctpAssociation::open_socket() {
  bool opened;
  {
    runtime::Call call;
    opened = try_open_socket();
  }
  if (!opened) end_association();
}

bool SctpAssociation::try_open_socket() {
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!socket_) {
    rtc_log().error("could not create an SCTP socket: {}", std::strerror(errno));
    return false;
  }
  usrsctp_set_non_blocking(socket_, 1);
  runtime::watch(socket_, address_);
  set_options();

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(params_.local_port);
  local.sconn_addr = address_;
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    rtc_log().error("could not bind the SCTP socket: {}", std::strerror(errno));
    return false;
  }
  // AF_CONN sends to and receives from the address given to usrsctp_conninput,
  // which is our own: connect to it, with the peer's port.
  sockaddr_conn remote = local;
  remote.sconn_port = htons(params_.remote_port);
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    rtc_log().error("could not start the SCTP association: {}", std::strerror(errno));
    return false;
  }
  return true;
}

void SctpAssociation::set_option(int level, int name, const void* value, socklen_t length, const char* what) {
  if (usrsctp_setsockopt(socket_, level, name, value, length) != 0) {
    rtc_log().warn("SCTP option {} not set: {}", what, std::strerror(errno));
  }
}

void SctpAssociation::set_options() {
  // close() aborts at once instead of lingering in a graceful shutdown.
  const linger abort_on_close{1, 0};
  set_option(SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close, "SO_LINGER");
  const int on = 1;
  set_option(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "SCTP_RECVRCVINFO");
  set_option(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "SCTP_NODELAY");
  // Closing a data channel resets its streams (RFC 8831 6.7, RFC 6525); without this
  // the peer's close hangs.
  const sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  set_option(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "SCTP_ENABLE_STREAM_RESET");
  for (std::uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT, SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
    const sctp_event event{SCTP_FUTURE_ASSOC, type, 1};
    set_option(IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event, "SCTP_EVENT");
  }
  // Browsers derive their channel limit from the stream count (RFC 8831 6.2: each side
  // announces its streams in INIT); usrsctp 0.9.5.0's default allows only a few channels.
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  set_option(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "SCTP_INITMSG");
  set_option(SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer, "SO_SNDBUF");
  set_option(SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer, "SO_RCVBUF");
  // No path MTU probing: packets sized for one record in a 1200-byte datagram.
  sctp_paddrparams path{};
  path.spp_assoc_id = SCTP_FUTURE_ASSOC;
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kPathMtu;
  set_option(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof path, "SCTP_PEER_ADDR_PARAMS");
}

Result<std::size_t> SctpAssociation::send_now(DataChannelImpl& channel, std::span<const std::uint8_t> data) {
  if (closed_ || ended_ || !socket_) return base::unexpected(kNotOpen);
  const Reliability& reliability = channel.reliability();
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = channel.id();
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (reliability.unordered ? SCTP_UNORDERED : 0);
  // An empty message travels as one padding byte under its own identifier (RFC 8831 6.6).
  spa.sendv_sndinfo.snd_ppid = htonl(data.empty() ? ppid::kBinaryEmpty : ppid::kBinary);
  if (reliability.policy != Reliability::Policy::Reliable) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = reliability.policy == Reliability::Policy::MaxRetransmits ? SCTP_PR_SCTP_RTX
                                                                                           : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = reliability.value;
  }
  static const std::uint8_t padding = 0;
  ssize_t sent;
  {
    runtime::Call call;
    sent = usrsctp_sendv(socket_, data.empty() ? &padding : data.data(), data.empty() ? 1 : data.size(), nullptr, 0,
                         &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  }
  if (sent < 0) return base::unexpected(send_error(errno, data.size()));
  return data.size();
}

bool SctpAssociation::send_control(std::uint16_t stream, std::span<const std::uint8_t> message) {
  sctp_sndinfo info{};
  info.snd_sid = stream;
  info.snd_flags = SCTP_EOR;  // ordered and reliable
  info.snd_ppid = htonl(ppid::kDcep);
  runtime::Call call;
  return usrsctp_sendv(socket_, message.data(), message.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO,
                       0) >= 0;
}

void SctpAssociation::read_all() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadBuffer]);
  while (socket_ && !closed_ && !ended_) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    sctp_rcvinfo info{};
    socklen_t info_length = sizeof info;
    unsigned int info_type = SCTP_RECVV_NOINFO;
    int flags = 0;
    ssize_t n;
    int events;
    {
      runtime::Call call;
      n = usrsctp_recvv(socket_, buffer.get(), kReadBuffer, reinterpret_cast<sockaddr*>(&from), &from_length, &info,
                        &info_length, &info_type, &flags);
      // Most packets carry one message: ask now, before a read that would only fail.
      // Data arriving later raises the upcall again.
      events = usrsctp_get_events(socket_);
    }
    if (n < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN) rtc_log().debug("SCTP read failed: {}", std::strerror(errno));
      return;
    }
    SctpRead read;
    read.data = {buffer.get(), static_cast<std::size_t>(n)};
    read.end_of_record = (flags & MSG_EOR) != 0;
    if (flags & MSG_NOTIFICATION) {
      read.notification = true;
      act_on(table_.receive(read));
    } else if (n == 0) {
      return;  // the peer shut the association down; its event follows (usrsctp 0.9.5.0)
    } else if (info_type == SCTP_RECVV_RCVINFO) {
      read.stream = info.rcv_sid;
      read.ppid = ntohl(info.rcv_ppid);
      act_on(table_.receive(read));
    }
    if (!socket_ || !(events & SCTP_EVENT_READ)) return;
  }
}

// What the table asked for, in its order: the acknowledgement and the channel's
// announcement, the resets, then the close handlers of the channels the peer closed.
void SctpAssociation::act_on(ChannelTable::Reply reply) {
  if (reply.ack) {
    const std::uint16_t stream = reply.ack->stream;
    const std::uint8_t ack[] = {kDcepAck};
    if (!send_control(stream, ack)) {
      ack_failed_warned_("could not acknowledge data channel '{}' on stream {}: {}", reply.ack->open.label, stream,
                         std::strerror(errno));
    } else {
      auto channel = table_.add(std::move(*reply.ack), weak_from_this());
      // Runs before anything else is read, so the channel's first message finds the
      // handlers this callback registers.
      if (auto callbacks = callbacks_; callbacks && callbacks->on_channel) callbacks->on_channel(channel);
    }
  }
  if (reply.reset) request_resets();
  for (auto& channel : reply.closing) channel->close_now();
  switch (reply.association) {
    case ChannelTable::Reply::Association::Up:
      if (connected_) break;
      connected_ = true;
      rtc_log().debug("SCTP association up: {} outgoing and {} incoming streams", reply.outbound_streams,
                      reply.inbound_streams);
      break;
    case ChannelTable::Reply::Association::Ended: end_association(); break;
    case ChannelTable::Reply::Association::Unchanged: break;
  }
}

// One outgoing reset request for every stream waiting. RFC 6525 5.1.1 allows one request
// in flight: while usrsctp has one, the rest go when its event arrives.
void SctpAssociation::request_resets() {
  const auto streams = table_.resets_wanted();
  if (streams.empty() || !socket_ || ended_ || closed_) return;
  std::vector<std::uint8_t> buffer(sizeof(sctp_reset_streams) + streams.size() * sizeof(std::uint16_t));
  auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  request->srs_assoc_id = SCTP_ALL_ASSOC;
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = static_cast<std::uint16_t>(streams.size());
  std::memcpy(buffer.data() + sizeof(sctp_reset_streams), streams.data(), streams.size() * sizeof(std::uint16_t));
  int result;
  {
    runtime::Call call;
    result = usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                                static_cast<socklen_t>(buffer.size()));
  }
  if (result == 0) {
    table_.resets_sent();
  } else if (errno != EALREADY && errno != EBUSY && errno != EAGAIN) {
    rtc_log().debug("SCTP stream reset failed: {}", std::strerror(errno));
    table_.resets_sent();
  }  // else: one is in flight; retried when its event arrives
}

void SctpAssociation::end_association() {
  if (ended_) return;
  ended_ = true;
  close_all_channels();
  if (closed_) return;
  if (auto callbacks = callbacks_; callbacks && callbacks->on_closed) callbacks->on_closed();
}

void SctpAssociation::close_now() {
  closed_ = true;
  ended_ = true;
  if (socket_) {
    // SO_LINGER 0: usrsctp sends the ABORT down through on_output right here.
    runtime::close_socket(loop_, socket_, address_);
    socket_ = nullptr;
  }
  send_owner_output();
  runtime::detach(address_);
  address_ = nullptr;
  callbacks_.reset();
  inbound_.clear();
  table_.clear_reassembly();
  {
    std::lock_guard lock(mutex_);
    queued_sends_.clear();
    queued_bytes_ = 0;
    foreign_output_.clear();
  }
  close_all_channels();
}

void SctpAssociation::close_all_channels() { table_.close_all(); }

std::shared_ptr<SctpTransport> SctpTransport::create(GMainContext* loop, SctpParameters params,
                                                     SctpCallbacks callbacks) {
  auto association = std::make_shared<SctpAssociation>(loop, params, std::move(callbacks));
  association->attach();
  return association;
}

}  // namespace platform::rtc::detail
