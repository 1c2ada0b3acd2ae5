#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long a connection that closes with request bytes still unread keeps reading (and
// discarding) them, so that its last answer is not lost to a reset.
constexpr auto kLinger = std::chrono::seconds(2);
// How long a refused connection is held for its 503 to be written and read.
constexpr auto kRefusalHold = std::chrono::seconds(1);

// A connection's strand. Over the io_context's own executor it fits inside any_io_executor;
// a strand over any_io_executor does not, and every copy of the socket's executor on the
// way through an operation would allocate.
asio::any_io_executor new_strand(const asio::any_io_executor& io) {
  if (auto* context = io.target<asio::io_context::executor_type>()) return asio::make_strand(*context);
  return asio::make_strand(io);
}

class Session;

// What the accept loop, the stop task and every connection share.
struct Shared : std::enable_shared_from_this<Shared> {
  Shared(asio::any_io_executor ex, tcp::acceptor listener, Handler h, ServeOptions o)
      : io(ex),
        strand(asio::make_strand(ex)),
        acceptor(std::move(listener)),
        handler(std::move(h)),
        options(std::move(o)),
        retry_timer(strand),
        drained(strand) {}

  asio::any_io_executor io;
  // The accept loop, the stop and the end-of-drain wake-up run here.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  const Handler handler;
  const ServeOptions options;
  asio::steady_timer retry_timer;
  asio::steady_timer drained;
  asio::cancellation_signal stop_wait_cancel;

  std::mutex mutex;  // guards the three below
  bool stopping = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::map<asio::ip::address, std::size_t> per_address;
  // Refused connections whose 503 is under way (accept loop and their own strands).
  std::atomic<std::size_t> refusing{0};

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  enum class Admission { Added, Stopping, OverTotal, OverAddress };
  // `open` is the count that a refusal reached.
  Admission add(Session* s, std::weak_ptr<Session> w, const std::optional<asio::ip::address>& from, std::size_t& open) {
    std::lock_guard lock(mutex);
    if (stopping) return Admission::Stopping;
    if (options.max_connections > 0 && sessions.size() >= options.max_connections) {
      open = sessions.size();
      return Admission::OverTotal;
    }
    if (from && options.max_connections_per_address > 0) {
      auto& count = per_address[*from];
      if (count >= options.max_connections_per_address) {
        open = count;
        return Admission::OverAddress;
      }
      ++count;
    }
    sessions.emplace(s, std::move(w));
    return Admission::Added;
  }
  void remove(Session* s, const std::optional<asio::ip::address>& from);
  void begin_stop();  // on the strand
};

class Session : public std::enable_shared_from_this<Session>, private BodySource {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : socket_(std::move(socket)), watchdog_(socket_.get_executor()), shared_(std::move(shared)) {
    error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) peer_ = peer;
  }
  ~Session() override { shared_->remove(this, counted_from_); }

  std::optional<asio::ip::address> address() const {
    if (!peer_) return std::nullopt;
    return peer_->address();
  }
  // Counted against its address's cap; given back when the session ends.
  void counted(std::optional<asio::ip::address> from) { counted_from_ = std::move(from); }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Serves the connection to its end; `self` keeps the session alive meanwhile.
  static asio::awaitable<void> run(std::shared_ptr<Session> self);
  // Answers a connection over a cap with 503 and `text`, then closes it.
  static asio::awaitable<void> refuse(std::shared_ptr<Session> self, std::string_view text);

  // On the connection's strand: close at once when idle between requests, otherwise
  // finish the request under way and close after its answer.
  void stop() {
    stop_requested_ = true;
    if (waiting_for_request_ && !request_begun()) close();
  }

 private:
  asio::awaitable<base::Result<std::string, BodyError>> read(std::size_t limit) override;
  asio::awaitable<void> serve_requests();
  asio::awaitable<Response> call_handler(Request& request);
  asio::awaitable<error_code> write(Response& response, bool head_only);
  asio::awaitable<void> answer_malformed(const error_code& ec);
  // Reads and discards until the client closes or the deadline (its own, or the one
  // already set) passes.
  asio::awaitable<void> linger_and_close(bool keep_deadline = false);
  // Whether any byte of the next request has arrived, taken in or still in the socket.
  bool request_begun() {
    if (buffer_.size() > 0 || (parser_ && parser_->got_some())) return true;
    error_code ec;
    return socket_.available(ec) > 0;
  }
  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The connection is closed when `deadline_` passes. One timer per connection, re-armed
  // only when it fires, keeps deadlines off the path of every single read and write.
  // With `cancel_at_deadline_` the operation under way is cancelled instead and
  // `timed_out_` set, so that the connection can still carry an answer.
  void arm(std::chrono::steady_clock::duration d) {
    auto now = std::chrono::steady_clock::now();
    set_deadline(d < std::chrono::steady_clock::time_point::max() - now ? now + d
                                                                        : std::chrono::steady_clock::time_point::max());
  }
  void disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void set_deadline(std::chrono::steady_clock::time_point t) {
    deadline_ = t;
    if (t < watchdog_.expiry()) watchdog_.cancel();  // wakes the watchdog to wait for less
  }
  static asio::awaitable<void> watch(std::shared_ptr<Session> self);

  tcp::socket socket_;
  asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool cancel_at_deadline_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
  std::shared_ptr<Shared> shared_;
  std::optional<Endpoint> peer_;
  std::optional<asio::ip::address> counted_from_;
  beast::flat_buffer buffer_;
  std::string head_;  // the answer's head, kept for its capacity
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool waiting_for_request_ = false;
  bool stop_requested_ = false;
};

void Shared::remove(Session* s, const std::optional<asio::ip::address>& from) {
  bool wake;
  {
    std::lock_guard lock(mutex);
    if (sessions.erase(s) > 0 && from) {
      if (auto it = per_address.find(*from); it != per_address.end() && --it->second == 0) per_address.erase(it);
    }
    wake = stopping && sessions.empty();
  }
  if (wake) asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
}

void Shared::begin_stop() {
  std::vector<std::weak_ptr<Session>> open;
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
    for (auto& [_, w] : sessions) open.push_back(w);
  }
  // Every connection is told before the listener closes, so a client that finds the
  // listener closed knows its connection's next answer says "Connection: close".
  for (auto& w : open)
    if (auto s = w.lock()) asio::post(s->executor(), [s] { s->stop(); });
  error_code ignored;
  acceptor.close(ignored);
  retry_timer.cancel();
}

// A request the parser refused (as opposed to a connection that failed or ended).
bool is_malformed(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self) {
  asio::co_spawn(self->executor(), watch(self), asio::detached);
  co_await self->serve_requests();
  self->finished_ = true;
  self->watchdog_.cancel();
  self->close();
}

asio::awaitable<void> Session::watch(std::shared_ptr<Session> self) {
  const auto check_every = self->shared_->options.io_deadline;
  while (!self->finished_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= self->deadline_) {
      if (!self->cancel_at_deadline_) {
        self->close();
        break;
      }
      error_code ignored;
      self->socket_.cancel(ignored);
      self->timed_out_ = true;
      self->cancel_at_deadline_ = false;
      self->disarm();
      continue;
    }
    // Without a deadline, look again after one deadline's length: a deadline set meanwhile
    // lies at most that far ahead.
    auto wake = self->deadline_;
    if (wake == std::chrono::steady_clock::time_point::max())
      wake = check_every < std::chrono::steady_clock::time_point::max() - now ? now + check_every : wake;
    self->watchdog_.expires_at(wake);
    co_await self->watchdog_.async_wait(use_tuple);
  }
}

asio::awaitable<void> Session::serve_requests() {
  const auto deadline = shared_->options.io_deadline;
  for (;;) {
    parser_.emplace();
    parser_->header_limit(shared_->options.header_limit);
    // The body limit is the handler's to choose when it reads the body.
    parser_->body_limit(boost::none);
    waiting_for_request_ = true;
    if (stop_requested_) break;

    arm(std::min(deadline, shared_->options.header_deadline));
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, *parser_, use_tuple);
    waiting_for_request_ = false;
    if (ec) {
      if (is_malformed(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        co_await answer_malformed(ec);
      break;
    }
    disarm();

    const auto& head = parser_->get().base();
    Request request(head, peer_, *this);
    Response response = co_await call_handler(request);

    const bool body_done = parser_->is_done();
    // The stop's own message to this session may still be queued behind this answer.
    const bool keep_alive = parser_->get().keep_alive() && body_done && !stop_requested_ && !shared_->is_stopping();
    response.version(head.version());
    response.keep_alive(keep_alive);
    response.prepare_payload();
    if (auto werr = co_await write(response, head.method() == Method::head)) break;
    if (!keep_alive) {
      if (!body_done) co_await linger_and_close();
      break;
    }
  }
}

asio::awaitable<void> Session::refuse(std::shared_ptr<Session> self, std::string_view text) {
  asio::co_spawn(self->executor(), watch(self), asio::detached);
  self->arm(kRefusalHold);
  std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
  answer += text;
  auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(answer), use_tuple);
  // Reading on until the client closes, so that the request it sent meanwhile does not
  // turn the close into a reset that discards the answer; the watchdog ends the wait.
  if (!ec) co_await self->linger_and_close(true);
  self->finished_ = true;
  self->watchdog_.cancel();
  self->close();
  --self->shared_->refusing;
}

asio::awaitable<Response> Session::call_handler(Request& request) {
  try {
    co_return co_await shared_->handler(request);
  } catch (...) {
    // A handler that throws is a bug; the client still gets an answer.
  }
  co_return empty(Status::internal_server_error);
}

asio::awaitable<base::Result<std::string, BodyError>> Session::read(std::size_t limit) {
  auto& parser = *parser_;
  if (parser.is_done()) co_return std::move(parser.get().body());
  if (auto length = parser.content_length(); length && *length > limit)
    co_return base::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
  parser.body_limit(limit);

  // The body, and the interim answer that asks for it, have body_deadline together; past
  // it the read is cancelled, and the connection stays open for the handler's answer.
  arm(std::min(shared_->options.io_deadline, shared_->options.body_deadline));
  cancel_at_deadline_ = true;
  timed_out_ = false;
  error_code ec;
  const auto& head = parser.get().base();
  if (head.version() >= 11 && beast::iequals(head[Field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> go_on{Status::continue_, 11};
    std::tie(ec, std::ignore) = co_await bhttp::async_write(socket_, go_on, use_tuple);
  }
  if (!ec) std::tie(ec, std::ignore) = co_await bhttp::async_read(socket_, buffer_, parser, use_tuple);
  cancel_at_deadline_ = false;
  disarm();
  if (timed_out_ && ec) co_return base::unexpected(BodyError{BodyError::Kind::TimedOut, "timed out"});
  if (ec == bhttp::error::body_limit)
    co_return base::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
  if (ec) co_return base::unexpected(BodyError{BodyError::Kind::Io, ec.message()});
  co_return std::move(parser.get().body());
}

// The status line and the header fields as they go on the wire.
void append_head(std::string& out, const Response& response) {
  const unsigned version = response.version(), code = response.result_int();
  const char start[] = {'H',
                        'T',
                        'T',
                        'P',
                        '/',
                        static_cast<char>('0' + version / 10),
                        '.',
                        static_cast<char>('0' + version % 10),
                        ' ',
                        static_cast<char>('0' + code / 100 % 10),
                        static_cast<char>('0' + code / 10 % 10),
                        static_cast<char>('0' + code % 10),
                        ' '};
  out.append(start, sizeof start);
  out += response.reason();
  out += "\r\n";
  for (const auto& field : response) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
}

asio::awaitable<error_code> Session::write(Response& response, bool head_only) {
  arm(shared_->options.io_deadline);
  error_code ec;
  if (response.chunked()) {
    // Not produced by this system's handlers; Beast frames it.
    if (head_only) {
      bhttp::response_serializer<Body> serializer(response);
      std::tie(ec, std::ignore) = co_await bhttp::async_write_header(socket_, serializer, use_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await bhttp::async_write(socket_, response, use_tuple);
    }
    co_return ec;
  }
  // Head and body in one gathered write: Beast's general serializer costs more than the
  // rest of a small request's work.
  head_.clear();
  append_head(head_, response);
  std::string_view body = head_only ? std::string_view() : response.body().view();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body.data(), body.size())};
  std::tie(ec, std::ignore) = co_await asio::async_write(socket_, buffers, use_tuple);
  // No disarm: the next read sets its own deadline.
  co_return ec;
}

asio::awaitable<void> Session::answer_malformed(const error_code& ec) {
  bhttp::response<bhttp::empty_body> res{
      ec == bhttp::error::header_limit ? Status::request_header_fields_too_large : Status::bad_request, 11};
  res.keep_alive(false);
  res.prepare_payload();
  arm(shared_->options.io_deadline);
  co_await bhttp::async_write(socket_, res, use_tuple);
  co_await linger_and_close();
}

asio::awaitable<void> Session::linger_and_close(bool keep_deadline) {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  if (!keep_deadline) arm(std::min<std::chrono::steady_clock::duration>(kLinger, shared_->options.io_deadline));
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), use_tuple);
    if (rec) break;
  }
}

bool is_peer_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

bool is_listener_unusable(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::operation_not_supported;
}

asio::awaitable<void> wait_for_stop(std::shared_ptr<Shared> shared, asio::awaitable<void> signal) {
  try {
    co_await std::move(signal);
  } catch (...) {
    // A signal that fails (or is cancelled when serving ended without it) still stops.
  }
  shared->begin_stop();
}

asio::awaitable<base::Result<void, error_code>> accept_loop(std::shared_ptr<Shared> shared,
                                                            asio::awaitable<void> signal) {
  // The wait's cancellation state lives in `shared` (its signal's slot) while the spawn
  // machinery unwinds after the wait, so the last reference must not go with the wait's frame:
  // the completion keeps one and lets it go in a later handler.
  asio::co_spawn(
      shared->strand, wait_for_stop(shared, std::move(signal)),
      asio::bind_cancellation_slot(shared->stop_wait_cancel.slot(), [keep = shared](std::exception_ptr) mutable {
        auto strand = keep->strand;
        asio::post(strand, [last = std::move(keep)] {});
      }));

  error_code failure;
  while (!shared->is_stopping()) {
    auto [ec, socket] = co_await shared->acceptor.async_accept(new_strand(shared->io), use_tuple);
    if (ec) {
      if (shared->is_stopping()) break;
      if (shared->options.on_accept_error) shared->options.on_accept_error(ec);
      if (is_peer_error(ec)) continue;
      if (is_listener_unusable(ec)) {
        failure = ec;
        break;
      }
      // Typically out of descriptors: wait for some to be released rather than spin.
      shared->retry_timer.expires_after(shared->options.accept_retry_pause);
      co_await shared->retry_timer.async_wait(use_tuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), shared);
    auto from = session->address();
    if (shared->options.max_connections_per_address == 0) from.reset();
    std::size_t open = 0;
    auto admitted = shared->add(session.get(), session, from, open);
    if (admitted != Shared::Admission::Added) {
      // The session is not counted: dropped here it closes its socket, or it says why first.
      if (admitted == Shared::Admission::Stopping) continue;
      const bool per_address = admitted == Shared::Admission::OverAddress;
      if (shared->options.on_connection_refused) {
        shared->options.on_connection_refused(session->address().value_or(asio::ip::address{}), per_address, open);
      }
      if (shared->refusing.load() < shared->options.max_refusing) {
        ++shared->refusing;
        auto ex = session->executor();
        asio::co_spawn(
            ex,
            Session::refuse(std::move(session), per_address ? "Too many connections from this address, try again later"
                                                            : "Too many connections, try again later"),
            asio::detached);
      }
      continue;
    }
    session->counted(std::move(from));
    auto ex = session->executor();
    asio::co_spawn(ex, Session::run(std::move(session)), asio::detached);
  }

  shared->stop_wait_cancel.emit(asio::cancellation_type::all);
  shared->begin_stop();
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->sessions.empty()) break;
    }
    shared->drained.expires_at(asio::steady_timer::time_point::max());
    co_await shared->drained.async_wait(use_tuple);
  }
  if (failure) co_return base::unexpected(failure);
  co_return base::Result<void, error_code>{};
}

}  // namespace

asio::awaitable<base::Result<void, error_code>> serve(tcp::acceptor listener, Handler handler,
                                                      asio::awaitable<void> shutdown_signal, ServeOptions options) {
  auto io = listener.get_executor();
  auto shared = std::make_shared<Shared>(io, std::move(listener), std::move(handler), std::move(options));
  auto strand = shared->strand;
  co_return co_await asio::co_spawn(strand, accept_loop(std::move(shared), std::move(shutdown_signal)),
                                    asio::use_awaitable);
}

}  // namespace platform::http
