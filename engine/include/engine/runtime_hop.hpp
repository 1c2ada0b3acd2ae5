#pragma once
// The way from the stack's threads back onto the async runtime. The stack calls the
// engine's handlers on its own loop thread; whatever they start that waits (a removal from
// the table, the gathering signal) runs on the runtime through this one object. The host
// closes it at stop: a handler called after that starts nothing on a runtime that is ending.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>

namespace engine {

class RuntimeHop {
 public:
  // A strand is looked through: the work runs on the runtime itself, in parallel.
  explicit RuntimeHop(boost::asio::any_io_executor executor);

  // Starts `work` detached on the runtime; false, and nothing started, once closed.
  bool spawn(boost::asio::awaitable<void> work) const;
  void close() { alive_.store(false, std::memory_order_release); }
  bool alive() const { return alive_.load(std::memory_order_acquire); }

 private:
  boost::asio::any_io_executor executor_;
  std::atomic<bool> alive_{true};
};

}  // namespace engine
