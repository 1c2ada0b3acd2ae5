#include "data_channel_impl.hpp"

#include <utility>

namespace platform::rtc::detail {

DataChannelImpl::DataChannelImpl(std::weak_ptr<ChannelCarrier> carrier, std::uint16_t id, DcepOpen open)
    : carrier_(std::move(carrier)),
      id_(id),
      label_(std::move(open.label)),
      protocol_(std::move(open.protocol)),
      reliability_(open.reliability) {}

void DataChannelImpl::on_open(std::function<void()> handler) {
  // A channel is open from the moment it is announced and never opens again, so the
  // handler either runs now or never.
  if (handler && state_.load() == DataChannelState::Open) handler();
}

void DataChannelImpl::on_message(std::function<void(const Message&)> handler) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  on_message_ = handler ? std::make_shared<const MessageHandler>(std::move(handler)) : nullptr;
}

void DataChannelImpl::on_error(std::function<void(const std::string& error)> handler) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  on_error_ = std::move(handler);
}

void DataChannelImpl::on_close(std::function<void()> handler) {
  {
    std::unique_lock lock(mutex_);
    if (!closed_) {
      on_close_ = std::move(handler);
      return;
    }
    if (close_done_ || !handler) return;
    close_done_ = true;
  }
  // Closed before anyone listened: the late handler still hears it, once.
  handler();
}

Result<std::size_t> DataChannelImpl::send(std::span<const std::uint8_t> data) {
  if (state_.load() != DataChannelState::Open) return base::unexpected("data channel is not open");
  auto carrier = carrier_.lock();
  if (!carrier) return base::unexpected("data channel is not open");
  return carrier->send_binary(*this, data);
}

void DataChannelImpl::deliver(const Message& message) {
  std::shared_ptr<const MessageHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_message_;
  }
  if (handler) (*handler)(message);
}

void DataChannelImpl::report_error(const std::string& error) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_error_;
  }
  if (handler) handler(error);
}

void DataChannelImpl::begin_close() {
  auto open = DataChannelState::Open;
  state_.compare_exchange_strong(open, DataChannelState::Closing);
}

void DataChannelImpl::close_now() {
  std::function<void()> handler;
  std::shared_ptr<const MessageHandler> message_handler;
  std::function<void(const std::string&)> error_handler;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    state_.store(DataChannelState::Closed);
    handler = std::move(on_close_);
    on_close_ = nullptr;
    message_handler = std::move(on_message_);
    error_handler = std::move(on_error_);
    if (handler) close_done_ = true;
  }
  if (handler) handler();
  // The other handlers die here, outside the lock, whatever they hold.
}

}  // namespace platform::rtc::detail
