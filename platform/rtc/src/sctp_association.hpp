#pragma once
// The SCTP association on usrsctp in AF_CONN mode: its socket and options, usrsctp's
// callbacks, and the one place where the association meets other threads. The peer's
// channels and their rules live in the ChannelTable it feeds.
//
// Threads. Everything runs on the owner's loop thread except:
// - DataChannel::send from another thread, which queues the message for the loop
//   (send_binary);
// - usrsctp's callbacks made from its timers on another loop's thread (a retransmission,
//   a delayed SACK, a heartbeat, the socket event of a lost association), which copy the
//   packet or the event into a queue under mutex_ and wake the owner (on_output).
// usrsctp is never entered from inside one of its own callbacks. A turn is one call into
// usrsctp made by the owner (start, an arriving packet, a queued send): what usrsctp emits
// inside it is kept and goes down DTLS when the turn ends, outside the stack's lock, and
// the socket is read only once the call that made it readable has returned, so the
// handlers we run may send, close or drop the association. What it emits on the owner
// outside a turn (the timers ticking on this loop, a close, a send from a posted task) is
// kept too, and goes down as soon as that call lets go of the lock. The pump is the idle source
// on the owner's context that takes over whatever other threads and usrsctp's callbacks
// left in the queues, and then takes a turn.

#include "channel_table.hpp"
#include "data_channel_impl.hpp"
#include "rtc_log.hpp"
#include "sctp_transport.hpp"
#include "usrsctp_runtime.hpp"

#include <glib.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct socket;

namespace platform::rtc::detail {

class SctpAssociation final : public SctpTransport,
                              public usrsctp_runtime::Endpoint,
                              public ChannelCarrier,
                              public std::enable_shared_from_this<SctpAssociation> {
 public:
  SctpAssociation(GMainContext* loop, SctpParameters params, SctpCallbacks callbacks);
  ~SctpAssociation() override;

  // Registers with usrsctp's runtime; once, right after construction.
  void attach();

  // SctpTransport
  void start() override;
  void receive_packet(std::span<const std::uint8_t> packet) override;
  void close() override;
  Held held() const override;

  // usrsctp_runtime::Endpoint: inside usrsctp, on any loop thread.
  void on_output(std::span<const std::uint8_t> packet) override;
  void on_socket_event() override;
  void on_released() override;

  // ChannelCarrier: any thread.
  Result<std::size_t> send_binary(DataChannelImpl& channel, std::span<const std::uint8_t> data) override;

 private:
  struct QueuedSend {
    std::weak_ptr<DataChannelImpl> channel;
    std::vector<std::uint8_t> data;
  };

  template <class Work>
  void turn(Work&& work);
  void keep_owner_output(std::span<const std::uint8_t> packet);
  void send_owner_output();
  void flush();
  void schedule_pump();
  void pump();

  void open_socket();
  bool try_open_socket();
  void set_option(int level, int name, const void* value, socklen_t length, const char* what);
  void set_options();

  Result<std::size_t> send_now(DataChannelImpl& channel, std::span<const std::uint8_t> data);
  bool send_control(std::uint16_t stream, std::span<const std::uint8_t> message);
  void read_all();
  void act_on(ChannelTable::Reply reply);
  void request_resets();

  void end_association();
  void close_now();
  void close_all_channels();

  GMainContext* const loop_;
  const SctpParameters params_;
  std::shared_ptr<const SctpCallbacks> callbacks_;  // a snapshot is held across each call
  void* address_ = nullptr;
  struct socket* socket_ = nullptr;

  // Loop thread only.
  bool started_ = false;
  bool connected_ = false;
  bool ended_ = false;
  bool in_turn_ = false;
  bool readable_ = false;
  std::deque<std::vector<std::uint8_t>> inbound_;
  std::vector<std::vector<std::uint8_t>> owner_output_;  // the first owner_output_count_ await the turn's end
  std::size_t owner_output_count_ = 0;
  bool release_asked_ = false;  // owner output kept outside a turn waits for the lock's release
  ChannelTable table_;
  platform::log::Repeats ack_failed_warned_{rtc_log(), platform::log::Level::Warn};  // once per channel request

  std::atomic<bool> closed_{false};
  // Shared with other threads.
  std::mutex mutex_;
  std::deque<QueuedSend> queued_sends_;
  std::size_t queued_bytes_ = 0;
  std::deque<std::vector<std::uint8_t>> foreign_output_;  // made by the timers on another loop
  bool foreign_event_ = false;
  bool pump_scheduled_ = false;
  bool close_requested_ = false;
};

}  // namespace platform::rtc::detail
