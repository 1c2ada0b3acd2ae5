#pragma once
// Where the engine's detached tasks go: the runtime itself, not the strand of the task
// that happened to set them up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace engine::detail {

inline boost::asio::any_io_executor runtime_executor(boost::asio::any_io_executor executor) {
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace engine::detail
