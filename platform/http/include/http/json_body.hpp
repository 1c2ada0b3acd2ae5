#pragma once
// The JSON body extractor and its standard rejections. The caller brings the reader
// that turns the bytes into its record, so each record keeps its own error texts.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.hpp"

namespace platform::http {

// Requests larger than this are refused with 413.
inline constexpr std::size_t default_body_limit = 2'097'152;

// A reader's failure: a syntax error (or premature end) answers 400, JSON that is well
// formed but does not fit the record answers 422. `detail` is the reader's full text.
struct JsonError {
  enum class Kind { Syntax, Data };
  Kind kind;
  std::string detail;
};

// True when the value is visible ASCII and parses as a media type "application/json"
// or "application/<anything>+json", in any letter case, parameters allowed.
bool is_json_media_type(std::string_view content_type);
// The first Content-Type header of the request, judged as above; false when absent.
bool has_json_content_type(const Headers& headers);

Response missing_json_content_type();       // 415
Response body_rejection(const BodyError&);  // 413, 408 or 400
Response json_rejection(const JsonError&);  // 400 or 422

// Checks the Content-Type (415 without reading the body), reads the body up to the limit
// and hands it to `read`: base::Result<T, JsonError>(std::string_view).
template <class T, class Reader>
boost::asio::awaitable<base::Result<T, Response>> read_json(Request& request, Reader read,
                                                            std::size_t limit = default_body_limit) {
  if (!has_json_content_type(request.headers())) co_return base::unexpected(missing_json_content_type());
  auto body = co_await request.read_body(limit);
  if (!body) co_return base::unexpected(body_rejection(body.error()));
  base::Result<T, JsonError> value = read(std::string_view(*body));
  if (!value) co_return base::unexpected(json_rejection(value.error()));
  co_return std::move(*value);
}

}  // namespace platform::http
