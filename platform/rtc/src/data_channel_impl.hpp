#pragma once
// The stack's data channel: the handlers the user registered, its state, and a way
// back to the association that carries it.

#include "dcep.hpp"
#include "rtc/data_channel.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace platform::rtc::detail {

class DataChannelImpl;

// What a channel sends through.
class ChannelCarrier {
 public:
  virtual ~ChannelCarrier() = default;
  // Sends one binary message on the channel's stream; never blocks.
  virtual Result<std::size_t> send_binary(DataChannelImpl& channel, std::span<const std::uint8_t> data) = 0;
};

class DataChannelImpl final : public DataChannel, public std::enable_shared_from_this<DataChannelImpl> {
 public:
  DataChannelImpl(std::weak_ptr<ChannelCarrier> carrier, std::uint16_t id, DcepOpen open);

  const std::string& label() const override { return label_; }
  const std::string& protocol() const override { return protocol_; }
  std::uint16_t id() const override { return id_; }
  DataChannelState ready_state() const override { return state_.load(); }

  void on_open(std::function<void()> handler) override;
  void on_message(std::function<void(const Message&)> handler) override;
  void on_error(std::function<void(const std::string& error)> handler) override;
  void on_close(std::function<void()> handler) override;

  Result<std::size_t> send(std::span<const std::uint8_t> data) override;

  // The stack's side, on the loop thread.
  const Reliability& reliability() const { return reliability_; }
  void deliver(const Message& message);
  void report_error(const std::string& error);
  // Sends stop failing at once; nothing else changes until close_now().
  void begin_close();
  // Runs the close handler (the first time only) and drops every handler, which may
  // hold the channel itself.
  void close_now();

 private:
  using MessageHandler = std::function<void(const Message&)>;

  const std::weak_ptr<ChannelCarrier> carrier_;
  const std::uint16_t id_;
  const std::string label_;
  const std::string protocol_;
  const Reliability reliability_;
  std::atomic<DataChannelState> state_{DataChannelState::Open};

  std::mutex mutex_;
  std::shared_ptr<const MessageHandler> on_message_;
  std::function<void(const std::string&)> on_error_;
  std::function<void()> on_close_;
  bool closed_ = false;      // close_now() ran
  bool close_done_ = false;  // the close handler ran
};

}  // namespace platform::rtc::detail
