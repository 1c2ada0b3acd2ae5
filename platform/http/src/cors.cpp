/*
 * Wraps a handler so OPTIONS requests are answered here and every other answer gains allow-origin
 * and vary headers; all copies of the returned Handler share one inner handler.
 */
#include "http/cors.hpp"

#include <memory>

namespace platform::http {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

boost::asio::awaitable<Response> cors_call(std::shared_ptr<const Handler> inner, Request& request) {
  if (request.method() == Method::options) {
    Response res = empty(Status::ok);
    res.set(Field::access_control_allow_origin, "*");
    res.set(Field::vary, kVary);
    res.set(Field::access_control_allow_methods, "*");
    res.set(Field::access_control_allow_headers, "*");
    co_return res;
  }
  Response res = co_await (*inner)(request);
  res.set(Field::access_control_allow_origin, "*");
  // insert, unlike set, adds a second vary field beside any the inner handler wrote, keeping its
  // values.
  res.insert(Field::vary, kVary);
  co_return res;
}

}  // namespace

Handler allow_any_cors(Handler inner) {
  auto shared = std::make_shared<const Handler>(std::move(inner));
  return [shared](Request& request) { return cors_call(shared, request); };
}

}  // namespace platform::http
