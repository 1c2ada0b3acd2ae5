#pragma once
// The browser client's files, compiled in from dist/, and the handler that serves them
// for every request the engine's routes do not take.
//
// The host registers it as the router's fallback with the request's path alone:
//   router.fallback([](http::Request& r) -> awaitable<http::Response> {
//     co_return server::static_handler(r.path());
//   });

#include "embed/embed.hpp"
#include "http/message.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace server {

// bundle.min.js, fonts/, fonts.min.css, icon/, index.html, main.js, styles.min.css,
// shell-bridge.js, in that order.
extern const platform::embed::Tree EMBEDDED_DIST;

// The contents of the file the relative path names: components split at "/" or "\",
// empty and "." components ignored except a leading "." (which, like "..", matches
// nothing), compared byte for byte. A directory or a path naming nothing gives nothing.
std::optional<std::span<const std::uint8_t>> get_embedded_file(std::string_view path,
                                                               platform::embed::Tree tree = EMBEDDED_DIST);

// index.html as "text/html", or 404 "Fatal Error: index.html not found in bundle".
platform::http::Response serve_index(platform::embed::Tree tree = EMBEDDED_DIST);

// The answer for a request path (the target without its query, not percent-decoded):
// the index page for "/" and "/index.html", a file of the tree with the content type of
// its extension, 404 "404 Not Found" for a miss containing ".", and the index page for
// any other miss. Never reads the method, headers or body.
platform::http::Response static_handler(std::string_view path, platform::embed::Tree tree = EMBEDDED_DIST);

// The MIME type a file of this path is served with; "application/octet-stream" when its
// name has no extension or the table lacks it.
std::string_view content_type_for(std::string_view file_path);

}  // namespace server
