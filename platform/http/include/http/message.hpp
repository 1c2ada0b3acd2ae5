#pragma once
// Requests as handlers see them and responses as handlers build them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.hpp"

namespace platform::http {

using Method = boost::beast::http::verb;
using Status = boost::beast::http::status;
using Field = boost::beast::http::field;
using Headers = boost::beast::http::fields;
using Endpoint = boost::asio::ip::tcp::endpoint;
using RequestHead = boost::beast::http::request_header<Headers>;

// A response body: bytes the response owns, or a view of bytes that outlive every
// response (compiled-in files), which are sent without a copy.
struct Body {
  class value_type {
   public:
    value_type() = default;
    value_type(std::string owned) : bytes_(std::move(owned)) {}
    static value_type borrowed(std::string_view view) {
      value_type v;
      v.bytes_ = view;
      return v;
    }
    std::string_view view() const {
      if (auto* s = std::get_if<std::string>(&bytes_)) return *s;
      return std::get<std::string_view>(bytes_);
    }

   private:
    std::variant<std::string, std::string_view> bytes_;
  };

  static std::uint64_t size(const value_type& body) { return body.view().size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      std::string_view v = body_.view();
      return {{boost::asio::const_buffer(v.data(), v.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using Response = boost::beast::http::response<Body>;

// "text/plain; charset=utf-8" with the text as the whole body.
Response text(Status status, std::string body);
// "application/json" with an already serialised JSON document.
Response json(Status status, std::string body);
// No body and no Content-Type.
Response empty(Status status);
// The given Content-Type over bytes that outlive the response (no copy).
Response borrowed_bytes(Status status, std::string_view content_type, std::string_view bytes);

// Why reading a request body failed.
struct BodyError {
  enum class Kind { TooLarge, TimedOut, Io };
  Kind kind;
  // "length limit exceeded" for TooLarge, "timed out" for TimedOut, the reading failure otherwise
  std::string text;
};

// Where a request's body comes from: the connection, or memory in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body; more than `limit` bytes is TooLarge. Called at most once.
  virtual boost::asio::awaitable<base::Result<std::string, BodyError>> read(std::size_t limit) = 0;
};

class Request {
 public:
  Request(const RequestHead& head, std::optional<Endpoint> peer, BodySource& body)
      : head_(head), peer_(std::move(peer)), body_(body) {}

  Method method() const { return head_.method(); }
  std::string_view method_string() const { return head_.method_string(); }
  std::string_view target() const { return head_.target(); }
  // The target's path: without query or fragment, and without scheme and authority for
  // an absolute target. Compared as it arrived (no percent decoding).
  std::string_view path() const;
  const Headers& headers() const { return head_; }
  // The socket address of the connection's peer, when the connection has one.
  const std::optional<Endpoint>& peer() const { return peer_; }

  boost::asio::awaitable<base::Result<std::string, BodyError>> read_body(std::size_t limit) {
    return body_.read(limit);
  }

 private:
  const RequestHead& head_;
  std::optional<Endpoint> peer_;
  BodySource& body_;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The peer address extractor: the address, or the 500 answer when the connection has none.
base::Result<Endpoint, Response> peer_address(const Request& request);

}  // namespace platform::http
