/*
 * Keeps, per exact path, the handlers in registration order; the request's path selects the list,
 * and find takes the first handler of the request's method, falling back to a GET handler for
 * HEAD.
 */
#include "http/router.hpp"

#include <string>

namespace platform::http {

Router& Router::route(std::string path, Method method, Handler handler) {
  // Registering the same path and method twice keeps both entries, but find always returns the
  // earlier one.
  paths_[std::move(path)].push_back({method, std::move(handler)});
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

const Handler* Router::find(const std::vector<Route>& routes, Method method) const {
  for (auto& r : routes)
    if (r.method == method) return &r.handler;
  // A HEAD route of its own wins over GET; with GET's handler the body is dropped later, when the
  // answer is written head-only.
  if (method == Method::head)
    for (auto& r : routes)
      if (r.method == Method::get) return &r.handler;
  return nullptr;
}

boost::asio::awaitable<Response> Router::operator()(Request& request) const {
  // The transparent std::less<> lets the string_view path be looked up without building a
  // std::string.
  auto it = paths_.find(request.path());
  if (it == paths_.end()) {
    if (fallback_) co_return co_await fallback_(request);
    co_return empty(Status::not_found);
  }
  if (const Handler* handler = find(it->second, request.method())) co_return co_await (*handler)(request);

  std::string allow;
  for (auto& r : it->second) {
    if (!allow.empty()) allow += ',';
    allow += boost::beast::http::to_string(r.method);
    // Allow lists methods in registration order with HEAD after each GET: GET and POST routes give
    // "GET,HEAD,POST".
    if (r.method == Method::get) allow += ",HEAD";
  }
  Response res = empty(Status::method_not_allowed);
  res.set(Field::allow, allow);
  co_return res;
}

Handler Router::into_handler() && {
  // Moves the router into one shared const object, so every copy of the handler uses the same
  // route table.
  auto router = std::make_shared<const Router>(std::move(*this));
  return [router](Request& request) { return (*router)(request); };
}

}  // namespace platform::http
