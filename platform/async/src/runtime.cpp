/*
 * Runs one io_context on a pool of threads that a work guard keeps from returning until stop()
 * joins them.
 */
#include "async/runtime.hpp"

namespace platform::async {

Runtime::Runtime(std::size_t threads) : work_(boost::asio::make_work_guard(io_)) {
  // Zero asks for one thread per core, and at least one.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  pool_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : pool_)
    if (t.joinable()) t.join();
}

Runtime::~Runtime() { stop(); }

}  // namespace platform::async
