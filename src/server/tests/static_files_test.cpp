/*
 * Tests the embedded static-file lookup and its handler, both directly and over HTTP through a
 * router whose fallback passes the request's path to static_handler. check_targets starts one
 * loopback server per tree and checks each row's status, single Content-Type and body. Expected
 * bodies come from get_embedded_file, so they follow whatever bytes are compiled in. A small
 * hand-built tree without index.html checks the fatal answer. The remaining tests cover path
 * comparison, content types by extension, and the stored order and size of the embedded tree.
 */
#include "server/static_files.hpp"

#include "http/router.hpp"
#include "http_testing/loopback.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace http = platform::http;
using platform::embed::EmbeddedEntry;
using platform::embed::Tree;

std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// A missing file records a test failure and yields an empty string, so the test fails instead of
// dereferencing an empty result.
std::string file_text(std::string_view path, Tree tree = server::EMBEDDED_DIST) {
  auto f = server::get_embedded_file(path, tree);
  EXPECT_TRUE(f) << path;
  return f ? text(*f) : std::string();
}

// The host's wiring: the router's fallback hands the request's path to the handler.
http::Handler app(Tree tree) {
  http::Router router;
  // A registered route; the "/health" row shows it takes precedence over the fallback.
  router.route("/health", http::Method::get, [](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::text(http::Status::ok, "ok");
  });
  router.fallback([tree](http::Request& r) -> boost::asio::awaitable<http::Response> {
    // The rows below show the path arriving without its query and, for an absolute-form target,
    // without scheme and authority.
    co_return server::static_handler(r.path(), tree);
  });
  return std::move(router).into_handler();
}

struct Expect {
  unsigned status;
  std::string content_type;
  std::string body;
};

// Body answered, with a 404, wherever index.html would be served but the tree has none.
const std::string kIndexMissing = "Fatal Error: index.html not found in bundle";

void check_targets(Tree tree, const std::vector<std::tuple<std::string, std::string, Expect>>& rows) {
  // One server serves every row of a call.
  http::testing::LoopbackServer server(app(tree));
  for (const auto& [method, target, expect] : rows) {
    SCOPED_TRACE(method + " " + target);
    auto res = http::testing::round_trip(server.endpoint(), http::testing::request_text(method, target));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), expect.status);
    // The header must appear exactly once, not merely carry the right value.
    EXPECT_EQ(res->count(http::Field::content_type), 1u);
    EXPECT_EQ((*res)[http::Field::content_type], expect.content_type);
    EXPECT_EQ(res->body(), expect.body);
  }
}

TEST(StaticHandler, RequestTargetsOverHttp) {
  const Expect index{200, "text/html", file_text("index.html")};
  const Expect font{200, "font/ttf", file_text("fonts/inter-400.ttf")};
  const Expect missing{404, "text/plain; charset=utf-8", "404 Not Found"};
  // The rows show these rules. Repeated slashes, inner "." components, trailing slashes and
  // backslashes still find the file. Leading "./", "..", case mismatches and a root component give
  // 404. A path with no raw "." that matches no file, or that names a directory, falls back to
  // index.html, while a missing dotted name gives 404. POST and DELETE are treated like GET.
  check_targets(
      server::EMBEDDED_DIST,
      {
          {"GET", "/", index},
          {"GET", "//", index},
          {"GET", "/index.html", index},
          {"GET", "///index.html", index},
          {"GET", "/?ref=manifest", index},
          {"GET", "/bundle.min.js", {200, "text/javascript", file_text("bundle.min.js")}},
          {"GET", "/bundle.min.js?v=1.2.3&x", {200, "text/javascript", file_text("bundle.min.js")}},
          {"GET", "/fonts/inter-400.ttf", font},
          {"GET", "/fonts//inter-400.ttf", font},
          {"GET", "/fonts/./inter-400.ttf", font},
          {"GET", "/fonts/inter-400.ttf/", font},
          {"GET", "/fonts\\inter-400.ttf", font},
          {"GET", "/fonts", index},
          {"GET", "/fonts/", index},
          {"GET", "/icon", index},
          {"GET", "/settings", index},
          {"GET", "/icon/favicon%2Eico", index},  // no raw "." and no such file
          {"GET", "/missing.png", missing},
          {"GET", "/Index.html", missing},
          {"GET", "/./index.html", missing},
          {"GET", "/fonts/../index.html", missing},
          {"GET", "/../index.html", missing},
          {"GET", "/\\index.html", missing},  // a root component: matches nothing
          {"GET", "/.", missing},
          {"POST", "/", index},
          {"POST", "/styles.min.css", {200, "text/css", file_text("styles.min.css")}},
          {"DELETE", "/settings", index},
          {"GET", "/icon/favicon.ico", {200, "image/x-icon", file_text("icon/favicon.ico")}},
          {"GET", "/icon/site.webmanifest", {200, "application/manifest+json", file_text("icon/site.webmanifest")}},
          {"GET", "http://192.0.2.1:4000/main.js?x=1", {200, "text/javascript", file_text("main.js")}},
          {"GET", "/health", {200, "text/plain; charset=utf-8", "ok"}},
      });
}

// A tree without index.html.
constexpr std::uint8_t kCss[] = {'b', '{', '}'};
// A child's path is written in full, "css/site.css", not relative to its directory.
constexpr EmbeddedEntry kDir[] = {EmbeddedEntry::file("css/site.css", kCss, sizeof kCss)};
// The count 1 is the number of entries in kDir.
constexpr EmbeddedEntry kNoIndex[] = {EmbeddedEntry::directory("css", kDir, 1),
                                      EmbeddedEntry::file("README", kCss, sizeof kCss)};

TEST(StaticHandler, TreeWithoutIndexAnswersFatalError) {
  const Expect fatal{404, "text/plain; charset=utf-8", kIndexMissing};
  // Files are still served and a missing dotted path is still a plain 404. Only index-bound paths,
  // directories included, get the fatal answer. README has no extension, so it is served as
  // application/octet-stream.
  check_targets(Tree(kNoIndex), {
                                    {"GET", "/", fatal},
                                    {"GET", "/index.html", fatal},
                                    {"GET", "/settings", fatal},
                                    {"GET", "/css", fatal},
                                    {"GET", "/missing.png", {404, "text/plain; charset=utf-8", "404 Not Found"}},
                                    {"GET", "/css/site.css", {200, "text/css", "b{}"}},
                                    {"GET", "/README", {200, "application/octet-stream", "b{}"}},
                                });
}

TEST(StaticHandler, ResponsesCarryOnlyTheirContentType) {
  for (const char* path : {"/", "/fonts/inter-400.ttf", "/missing.png", "/settings"}) {
    const auto res = server::static_handler(path);
    std::vector<std::string> names;
    for (const auto& field : res) names.emplace_back(field.name_string());
    // Only Content-Type is set at this level; every other header is absent.
    EXPECT_EQ(names, std::vector<std::string>{"Content-Type"}) << path;
  }
  // The body is the compiled-in bytes themselves, not a copy.
  const auto res = server::static_handler("/bundle.min.js");
  // Equal addresses prove the body views the compiled-in bytes directly.
  EXPECT_EQ(static_cast<const void*>(res.body().view().data()),
            static_cast<const void*>(server::get_embedded_file("bundle.min.js")->data()));
  // An empty path is served as index.html.
  EXPECT_EQ(server::static_handler("").body().view(), file_text("index.html"));
}

TEST(EmbeddedFiles, PathComparison) {
  EXPECT_TRUE(server::get_embedded_file("fonts/inter-400.ttf"));
  EXPECT_TRUE(server::get_embedded_file("fonts\\inter-400.ttf"));
  EXPECT_TRUE(server::get_embedded_file("fonts//./inter-400.ttf//"));
  EXPECT_TRUE(server::get_embedded_file("index.html/."));
  EXPECT_FALSE(server::get_embedded_file("fonts"));
  EXPECT_FALSE(server::get_embedded_file("fonts/"));
  EXPECT_FALSE(server::get_embedded_file("./index.html"));
  EXPECT_FALSE(server::get_embedded_file("/index.html"));
  EXPECT_FALSE(server::get_embedded_file("fonts/../index.html"));
  EXPECT_FALSE(server::get_embedded_file("FONTS/inter-400.ttf"));
  // A bare file name does not match a file inside a directory.
  EXPECT_FALSE(server::get_embedded_file("inter-400.ttf"));
  EXPECT_FALSE(server::get_embedded_file(""));
}

TEST(EmbeddedFiles, ContentTypeByExtension) {
  // The extension after the last dot decides, in any letter case. Names with no dot or a trailing
  // dot, ".env" and "..env", as well as unknown extensions, all fall back to
  // application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> rows = {{"a.js", "text/javascript"},
                                                                 {"x/y/a.CSS", "text/css"},
                                                                 {"a.b.html", "text/html"},
                                                                 {"icon/favicon.ico", "image/x-icon"},
                                                                 {"Photo.PNG", "image/png"},
                                                                 {"doc.pdf", "application/pdf"},
                                                                 {".env", "application/octet-stream"},
                                                                 {"name.", "application/octet-stream"},
                                                                 {"README", "application/octet-stream"},
                                                                 {"a.unknownext", "application/octet-stream"},
                                                                 {"..env", "application/octet-stream"}};
  for (const auto& [path, type] : rows) EXPECT_EQ(server::content_type_for(path), type) << path;
  // Only the last extension counts. The expectation comes from the library's own table, so the
  // test does not fix the value for "gz".
  EXPECT_EQ(server::content_type_for("x.tar.gz"), platform::embed::mime_type_for_extension("gz").value());
}

TEST(EmbeddedFiles, TreeHoldsTheClientInItsStoredOrder) {
  std::vector<std::string> root;
  std::map<std::string, std::string> types;
  std::size_t files = 0;
  for (const auto& e : server::EMBEDDED_DIST) {
    root.emplace_back(e.path);
    if (e.is_file()) {
      ++files;
      types[std::string(e.path)] = server::content_type_for(e.path);
    }
    // Each directory's children are all files, so the tree is two levels deep at most.
    for (const auto& child : e.entries()) {
      ASSERT_TRUE(child.is_file());
      ++files;
      types[std::string(child.path)] = server::content_type_for(child.path);
    }
  }
  EXPECT_EQ(root, (std::vector<std::string>{"bundle.min.js", "fonts", "fonts.min.css", "icon", "index.html", "main.js",
                                            "styles.min.css", "shell-bridge.js"}));
  // 21 files in total: 6 at the root, 6 fonts and 9 icons.
  EXPECT_EQ(files, 21u);
  // In the stored order, index 1 is fonts and index 3 is icon.
  EXPECT_EQ(server::EMBEDDED_DIST[1].entries().size(), 6u);
  EXPECT_EQ(server::EMBEDDED_DIST[3].entries().size(), 9u);
  // Every file's path mapped to its content type, checked as a whole, so any file added or removed
  // changes the map.
  const std::map<std::string, std::string> expected = {
      {"bundle.min.js", "text/javascript"},
      {"fonts/inter-400.ttf", "font/ttf"},
      {"fonts/inter-500.ttf", "font/ttf"},
      {"fonts/inter-600.ttf", "font/ttf"},
      {"fonts/inter-700.ttf", "font/ttf"},
      {"fonts/roboto-mono-400.ttf", "font/ttf"},
      {"fonts/roboto-mono-700.ttf", "font/ttf"},
      {"fonts.min.css", "text/css"},
      {"icon/apple-touch-icon.png", "image/png"},
      {"icon/favicon-96x96.png", "image/png"},
      {"icon/favicon.ico", "image/x-icon"},
      {"icon/favicon.svg", "image/svg+xml"},
      {"icon/icon.svg", "image/svg+xml"},
      {"icon/safari-pinned-tab.svg", "image/svg+xml"},
      {"icon/site.webmanifest", "application/manifest+json"},
      {"icon/web-app-manifest-192x192.png", "image/png"},
      {"icon/web-app-manifest-512x512.png", "image/png"},
      {"index.html", "text/html"},
      {"main.js", "text/javascript"},
      {"styles.min.css", "text/css"},
      {"shell-bridge.js", "text/javascript"},
  };
  EXPECT_EQ(types, expected);
}

}  // namespace
