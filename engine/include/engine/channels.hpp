#pragma once
// The two one-shot channels between the desktop controller and the server host.
// - port: the host sends the port it bound, once; a sender dropped unsent means the start
//   failed; a send whose receiver is gone is lost.
// - shutdown: the controller sends the stop; a dropped sender counts as a stop too.

#include <cstdint>
#include <utility>

#include "async/oneshot.hpp"

namespace engine {

using PortSender = platform::async::oneshot::Sender<std::uint16_t>;
using PortReceiver = platform::async::oneshot::Receiver<std::uint16_t>;
using ShutdownSender = platform::async::oneshot::Sender<platform::async::Unit>;
using ShutdownReceiver = platform::async::oneshot::Receiver<platform::async::Unit>;

// port_tx, port_rx
inline std::pair<PortSender, PortReceiver> port_channel() { return platform::async::oneshot::channel<std::uint16_t>(); }
// shutdown_tx, shutdown_rx
inline std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
  return platform::async::oneshot::channel<platform::async::Unit>();
}

}  // namespace engine
