/*
 * Tests JSON request bodies, from media-type classification up to whole requests sent over a
 * loopback server. `is_json_media_type` is checked against a table. `has_json_content_type` is
 * checked against header sets with repeated fields. `read_json` runs inside a handler whose reader
 * fails on two fixed bodies, and each failure must come back as an exact status and text. Further
 * tests check that the body limit holds for both length-delimited and chunked bodies, and that a
 * wrong type or an oversized length is answered before any body bytes arrive. They also check that
 * a truncated body gives 400 and that `Expect: 100-continue` gets its interim answer.
 */
#include "http/json_body.hpp"

#include <gtest/gtest.h>

#include "http_testing/loopback.hpp"

namespace platform::http {
namespace {

using testing::Client;
using testing::LoopbackServer;
using testing::request_text;
using testing::round_trip;

// Type and subtype match case-insensitively, and a `+json` suffix counts. Parameters may be empty,
// quoted or repeated. Rejected forms include whitespace around the slash or before the semicolon,
// a parameter missing its name or value, an unclosed quote, a control byte and a non-ASCII byte.
TEST(JsonMediaType, Table) {
  struct Row {
    std::string value;
    bool json;
  } rows[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"APPLICATION/JSON", true},
      {"Application/Json; Charset=utf-8", true},
      {"application/problem+json", true},
      {"application/vnd.api+JSON", true},
      {"application/a+b+json", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json;", true},
      {"application/json; a=1; b=2", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/xml", false},
      {"application/json+xml", true},  // the subtype is json; the suffix does not matter
      {"application/+json", false},
      {"application/jsonx", false},
      {"application/", false},
      {"/json", false},
      {"application", false},
      {"", false},
      {"application/json ; charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=\"utf-8", false},
      {"application /json", false},
      {"application/json\x7f", false},
      {"application/json; charset=\xc3\xa9", false},
  };
  // The streamed value names the failing row in the assertion message.
  for (auto& row : rows) EXPECT_EQ(is_json_media_type(row.value), row.json) << row.value;
}

// Only the first Content-Type field is consulted, so a later JSON field cannot rescue a non-JSON
// one. A field inserted by the plain name "content-type" is found as `Field::content_type`.
TEST(JsonMediaType, OnlyTheFirstContentTypeHeaderCounts) {
  Headers h;
  EXPECT_FALSE(has_json_content_type(h));
  h.insert(Field::content_type, "text/plain");
  h.insert(Field::content_type, "application/json");
  EXPECT_FALSE(has_json_content_type(h));
  Headers j;
  j.insert("content-type", "application/json");
  j.insert(Field::content_type, "text/plain");
  EXPECT_TRUE(has_json_content_type(j));
}

// A stand-in record reader: "syntax" and "data" fail as such; anything else is the value.
base::Result<std::string, JsonError> toy_reader(std::string_view body) {
  // The Syntax kind is expected to give 400 and the Data kind 422. Each message is appended after
  // a fixed prefix in the answer text.
  if (body == "syntax") return base::unexpected(JsonError{JsonError::Kind::Syntax, "bad syntax at line 1 column 1"});
  if (body == "data") return base::unexpected(JsonError{JsonError::Kind::Data, "a.b: bad shape at line 1 column 4"});
  return std::string(body);
}

// The result of `read_json` holds either the parsed value or a ready Response for the rejection.
// The rejection is returned unchanged, and a success reports the value's length, so "{}" gives
// "read 2".
Handler json_echo() {
  return [](Request& req) -> boost::asio::awaitable<Response> {
    auto value = co_await read_json<std::string>(req, toy_reader);
    if (!value) co_return std::move(value.error());
    co_return text(Status::ok, "read " + std::to_string(value->size()));
  };
}

// Content-Type defaults to JSON, and the 415 rows override it.
std::string post(std::string body, std::string content_type = "application/json") {
  return request_text("POST", "/", {{"Content-Type", content_type}}, std::move(body));
}

// An empty body still reaches the reader and gives "read 0". A missing Content-Type is refused the
// same way as a wrong one. Exactly `default_body_limit` bytes (2097152) are accepted and one more
// gives 413. Every rejection is sent as UTF-8 plain text.
TEST(JsonBody, RejectionsCarryTheirStatusAndExactText) {
  LoopbackServer server(json_echo());
  struct Row {
    std::string raw;
    unsigned status;
    std::string body;
  } rows[] = {
      {post("{}"), 200, "read 2"},
      {post(""), 200, "read 0"},
      {post("syntax"), 400, "Failed to parse the request body as JSON: bad syntax at line 1 column 1"},
      {post("data"), 422,
       "Failed to deserialize the JSON body into the target type: a.b: bad shape at line 1 column 4"},
      {post("{}", "text/plain"), 415, "Expected request with `Content-Type: application/json`"},
      {request_text("POST", "/", {}, std::string("{}")), 415, "Expected request with `Content-Type: application/json`"},
      {post(std::string(default_body_limit, ' ')), 200, "read 2097152"},
      {post(std::string(default_body_limit + 1, ' ')), 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (auto& row : rows) {
    // The trace is cut to 80 characters because some raw requests are over 2 MiB.
    SCOPED_TRACE(row.raw.substr(0, 80));
    auto res = round_trip(server.endpoint(), row.raw);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), row.status);
    EXPECT_EQ(res->body(), row.body);
    if (row.status != 200) {
      EXPECT_EQ((*res)[Field::content_type], "text/plain; charset=utf-8");
    }
  }
}

// Builds a chunked request of `total` spaces with hex size lines. For example, total 2097152 with
// chunk 100000 gives twenty chunks of "186a0" bytes, then one of 97152 bytes, then the terminating
// zero chunk.
std::string chunked(std::size_t total, std::size_t chunk) {
  std::string out =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t sent = 0; sent < total; sent += chunk) {
    std::size_t n = std::min(chunk, total - sent);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, ' ') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The limit is counted over the decoded chunk data, since no Content-Length is present to refuse
// early.
TEST(JsonBody, TheLimitHoldsForChunkedBodiesToo) {
  LoopbackServer server(json_echo());
  auto exact = round_trip(server.endpoint(), chunked(default_body_limit, 100000));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body(), "read 2097152");
  auto over = round_trip(server.endpoint(), chunked(default_body_limit + 1, 100000));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->result_int(), 413);
}

// The server deadline (120 s) is longer than the client's read timeout (30 s). So any answer must
// come from the content-type check, not from the server timing out.
TEST(JsonBody, WrongContentTypeIsAnsweredWithoutWaitingForTheBody) {
  ServeOptions options;
  options.io_deadline = std::chrono::seconds(120);
  LoopbackServer server(json_echo(), options);
  Client c(server.endpoint(), std::chrono::seconds(30));
  // The announced body never comes: an answer proves that nobody waited for it.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n"));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 415);
}

// Only one body byte is sent, so the 413 is decided from the Content-Length alone. The connection
// is not kept alive because the announced body is still unread.
TEST(JsonBody, AnOversizedLengthIsRefusedBeforeTheBodyArrives) {
  ServeOptions options;
  options.io_deadline = std::chrono::seconds(120);
  LoopbackServer server(json_echo(), options);
  Client c(server.endpoint(), std::chrono::seconds(30));
  ASSERT_TRUE(
      c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 99999999\r\n\r\n{"));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 413);
  EXPECT_FALSE(res->keep_alive());
}

// Closing the write side gives the server end-of-stream after 4 of the 10 announced bytes.
// `rfind(prefix, 0) == 0` is a starts-with check on the answer.
TEST(JsonBody, ABodyCutShortIs400) {
  LoopbackServer server(json_echo());
  Client c(server.endpoint());
  ASSERT_TRUE(
      c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\""));
  ::shutdown(c.fd(), SHUT_WR);
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 400);
  EXPECT_EQ(res->body().rfind("Failed to buffer the request body: ", 0), 0u) << res->body();
}

// The client waits for the 100 interim answer before sending the body. The body is only sent after
// the server has answered 100.
TEST(JsonBody, ExpectContinueGetsTheInterimAnswerBeforeTheBodyIsSent) {
  LoopbackServer server(json_echo());
  Client c(server.endpoint());
  ASSERT_TRUE(
      c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\nExpect: "
             "100-continue\r\n\r\n"));
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  ASSERT_TRUE(c.send("{}"));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "read 2");
}

}  // namespace
}  // namespace platform::http
