#pragma once
// Where detached tasks and new connections go: the runtime itself, not the strand of the
// task that happened to start them, so that they run in parallel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace platform::async {

inline boost::asio::any_io_executor runtime_executor(boost::asio::any_io_executor executor) {
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace platform::async
