/*
 * Starts detached coroutines on an executor derived once at construction; spawn drops the work and
 * returns false when the hop is no longer alive.
 */
#include "engine/runtime_hop.hpp"

#include "async/task.hpp"
#include "async/runtime_executor.hpp"

namespace engine {

RuntimeHop::RuntimeHop(boost::asio::any_io_executor executor)
    : executor_(platform::async::runtime_executor(std::move(executor))) {}

bool RuntimeHop::spawn(boost::asio::awaitable<void> work) const {
  if (!alive()) return false;
  platform::async::spawn(executor_, std::move(work)).detach();
  return true;
}

}  // namespace engine
