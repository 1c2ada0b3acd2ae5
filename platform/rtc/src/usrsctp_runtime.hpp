#pragma once
// usrsctp's process-wide state, shared by the stack's loop threads.
//
// usrsctp runs without threads of its own: its timers tick from a GLib timeout on one
// loop's context while any endpoint exists, whichever loops own the associations.
// usrsctp's own locks keep calls for different associations apart, but not its timers:
// a timer stopped on one thread waits for its callout running on another, which waits for
// a lock the first holds. So the timers run with every other call kept out (a
// process-wide lock, taken shared by each Call and alone by the timers). Seen with usrsctp
// 0.9.5.0 (Debian 12); the lock's exclusive side can go once a usrsctp release stops a
// timer without waiting for its callout under the association's lock. Each
// association is fed and read on its owner's loop; a callback usrsctp makes
// from a timer (an output packet, a socket event) can therefore arrive on a thread that
// does not own the endpoint, and the endpoint hands it to its owner. Callbacks run with
// the lock held and must not wait for anything a thread waiting for the lock may hold.
// Callbacks find their endpoint through an address token: during the owner's turn the
// turn's own endpoint, otherwise a registry, never a raw object pointer, so a late
// callback for a closed socket finds nothing.
//
// usrsctp must not be re-entered from inside its own callbacks (the output callback
// and the socket upcall run with its locks held; usrsctp 0.9.5.0 deadlocks): wrap every
// call in a Call and let code that may run inside a callback check busy() and defer its
// work. This is usrsctp's contract, not a workaround, and stays.

#include <glib.h>

#include <cstdint>
#include <memory>
#include <span>

struct socket;

namespace platform::rtc::detail::usrsctp_runtime {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // One outgoing SCTP packet. Runs inside usrsctp, on any loop thread.
  virtual void on_output(std::span<const std::uint8_t> packet) = 0;
  // The socket became readable or writable, or has an error. Runs inside usrsctp, on
  // any loop thread.
  virtual void on_socket_event() = 0;
  // The stack's lock is no longer held on this thread, as asked for with when_released.
  virtual void on_released() {}
};

// Registers an endpoint (usrsctp starts on first use) and answers the address token
// for its sockaddr_conn. Call on the thread that iterates `loop`: the timers start there
// if none run yet.
void* attach(GMainContext* loop, std::weak_ptr<Endpoint> endpoint);
// Unregisters the endpoint: no callback reaches it afterwards.
void detach(void* address);

// Closes a socket and forgets its address in usrsctp: now on the loop thread while
// usrsctp is not busy, else from an idle callback on the loop.
void close_socket(GMainContext* loop, struct socket* socket, void* address);

// Installs the upcall that reports socket events to the address's endpoint.
void watch(struct socket* socket, void* address);

// True while a usrsctp call is in progress on this thread.
bool busy();

// A turn of the owner's: while it lasts, usrsctp's callbacks for `address` on this thread
// reach `endpoint` directly, not through the registry and its process-wide mutex, and
// in_turn_of(endpoint) holds. Turns of different endpoints may nest.
class Turn {
 public:
  Turn(void* address, Endpoint& endpoint);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  void* outer_address_;
  Endpoint* outer_endpoint_;
};
// True on the thread running a turn of `endpoint` (any thread may ask).
bool in_turn_of(const Endpoint* endpoint);

// Runs endpoint->on_released() on this thread as soon as its outermost Call, or the
// timers' hold, has let go of the stack's lock: output made outside a turn goes down
// then, as a turn's goes down at its end.
void when_released(std::weak_ptr<Endpoint> endpoint);

// DTLS and socket writes stay outside the stack's lock: under it they would hold up every
// loop's usrsctp calls, or the timers, for as long as they take. Debug builds stop the
// process when `what` runs on a thread that holds it.
#ifdef NDEBUG
inline void expect_unlocked(const char*) {}
#else
void expect_unlocked(const char* what);
#endif

// Holds the process-wide usrsctp lock shared (taken by the outermost Call on a thread).
class Call {
 public:
  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

}  // namespace platform::rtc::detail::usrsctp_runtime
