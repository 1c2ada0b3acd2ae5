/*
 * Builds responses through with_body, which sets the status, version 1.1, a Content-Type and the
 * body, and extracts a request's path and its peer address.
 */
#include "http/message.hpp"

namespace platform::http {
namespace {

Response with_body(Status status, std::string_view content_type, Body::value_type body) {
  // 11 stands for HTTP/1.1; serve_requests replaces it with the request's own version before
  // writing.
  Response res{status, 11};
  res.set(Field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

}  // namespace

Response text(Status status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response json(Status status, std::string body) { return with_body(status, "application/json", std::move(body)); }

Response empty(Status status) { return Response{status, 11}; }

Response borrowed_bytes(Status status, std::string_view content_type, std::string_view bytes) {
  return with_body(status, content_type, Body::value_type::borrowed(bytes));
}

std::string_view Request::path() const {
  std::string_view t = target();
  // A target starting with '/' is origin form; any other one containing "://" is taken as absolute
  // form, and one without it is cut only at '?' or '#'.
  if (!t.empty() && t.front() != '/') {
    // Absolute form: scheme "://" authority path.
    auto scheme_end = t.find("://");
    if (scheme_end != std::string_view::npos) {
      t.remove_prefix(scheme_end + 3);
      auto path_start = t.find_first_of("/?#");
      t = path_start == std::string_view::npos ? std::string_view() : t.substr(path_start);
      if (t.empty() || t.front() != '/') return "/";
    }
  }
  // The result is a view into the request head's target and lives only as long as that head.
  return t.substr(0, t.find_first_of("?#"));
}

base::Result<Endpoint, Response> peer_address(const Request& request) {
  if (request.peer()) return *request.peer();
  return base::unexpected(
      text(Status::internal_server_error, "Missing request extension: the connection's peer address is not available"));
}

}  // namespace platform::http
