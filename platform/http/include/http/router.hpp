#pragma once
// Exact paths to method handlers, with a fallback for every other path.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace platform::http {

class Router {
 public:
  // Routes `method` on exactly `path` (case-sensitive; the query plays no part).
  // A GET route answers HEAD too, without the body.
  Router& route(std::string path, Method method, Handler handler);
  // Takes every request whose path has no route. Without one, such requests get 404.
  Router& fallback(Handler handler);

  // A path with routes but none for the request's method answers 405 with an empty body.
  boost::asio::awaitable<Response> operator()(Request& request) const;

  // The router as one handler (shared, immutable from here on).
  Handler into_handler() &&;

 private:
  struct Route {
    Method method;
    Handler handler;
  };
  const Handler* find(const std::vector<Route>& routes, Method method) const;

  std::map<std::string, std::vector<Route>, std::less<>> paths_;
  Handler fallback_;
};

}  // namespace platform::http
