#pragma once
// ICE over libnice: a controlled full agent, one stream with one component, UDP only. Lives
// on one loop thread; the agent's sockets and timers sit on a context of its own there, and
// one tap on its sockets (socket_tap.hpp) shows their datagrams to whoever must see them
// beside libnice.

#include "loop.hpp"
#include "rtc/types.hpp"
#include "socket_tap.hpp"
#include "stun_discovery.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

typedef struct _NiceAgent NiceAgent;
typedef struct _GSource GSource;
typedef struct _GMainContext GMainContext;

namespace platform::rtc::detail {

enum class IceState { Idle, Checking, Connected, Failed };

struct IceSettings {
  std::vector<boost::asio::ip::address> local_addresses;  // already filtered
  std::optional<std::string> nat_address;                 // replaces host candidates' address
  std::optional<std::pair<std::uint16_t, std::uint16_t>> port_range;
  std::optional<std::pair<std::string, std::uint16_t>> stun_server;  // numeric address
  // A STUN server is still being looked up: discover() comes later, and gathering is not
  // done before it.
  bool stun_pending = false;
};

struct IceCallbacks {
  std::function<void()> on_gathering_done;
  std::function<void(IceState)> on_state;
  // A datagram libnice read that is not STUN, from inside its receive callback.
  std::function<void(std::span<const std::uint8_t>)> on_data;
};

class IceTransport {
 public:
  // On `loop`'s thread, where it stays.
  IceTransport(Loop& loop, IceCallbacks callbacks);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_pwd() const { return pwd_; }

  void set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  // Binds the sockets and starts gathering; on_gathering_done may run inside.
  Result<void> gather(const IceSettings& settings);
  // Server-reflexive discovery with the server named after gather(), or none after all.
  void discover(const std::optional<std::pair<std::string, std::uint16_t>>& server);
  // "candidate:..." values; skips .local names and lines libnice cannot parse.
  std::size_t add_remote_candidates(const std::vector<std::string>& lines);
  // "candidate:..." values of the local candidates gathered so far.
  std::vector<std::string> local_candidates() const;

  // Datagrams sent before a pair is selected wait and go out once one is.
  void send(std::span<const std::uint8_t> datagram);
  // Off: libnice reads nothing more (the datagrams wait in the sockets) and leaves its read
  // loop, even from inside the receive callback; on again: it reads them.
  void set_receiving(bool on);
  // The agent's context, and the tap on its sockets (which it has once gather() bound them).
  GMainContext* context() const { return context_; }
  SocketTap& tap() { return *tap_; }
  // Frees the sockets (asynchronously, on the loop); no callback runs afterwards.
  void close();

 private:
  static void on_gathering_done_cb(NiceAgent*, unsigned stream, void* self) noexcept;
  static void on_state_cb(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self) noexcept;
  static void on_recv_cb(NiceAgent*, unsigned stream, unsigned component, unsigned len, char* buf, void* self) noexcept;
  void find_sockets();
  void flush_queue();
  void end_discovery();
  void maybe_gathering_done();

  Loop& loop_;
  IceCallbacks callbacks_;
  GMainContext* context_ = nullptr;  // the agent's own, driven by the loop thread
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_, pwd_;
  std::optional<std::string> nat_address_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::unique_ptr<SocketTap> tap_;
  std::unique_ptr<StunDiscovery> discovery_;  // looks through tap_
  bool discovering_ = false;
  bool host_done_ = false;  // libnice has its host candidates
  bool selected_ = false;
  bool gathering_done_ = false;
};

}  // namespace platform::rtc::detail
