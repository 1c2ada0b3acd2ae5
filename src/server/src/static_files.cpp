#include "server/static_files.hpp"

#include <vector>

namespace server {
namespace {

namespace http = platform::http;
using platform::embed::EmbeddedEntry;
using platform::embed::Tree;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Components of a relative path, as a file system's path would give them; nothing when
// the path can match no entry (it starts at a root, or with a "." component).
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  // A path that begins with a separator names a root, which no entry of the tree is in.
  if (!path.empty() && is_separator(path.front())) return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t at = 0;
  bool first = true;
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty()) {
      if (part == "." && first) return std::nullopt;
      if (part != ".") out.push_back(part);
      first = false;
    }
    at = end + 1;
  }
  return out;
}

bool matches(const EmbeddedEntry& entry, const std::vector<std::string_view>& wanted) {
  // Entry paths are stored clean: components joined by single "/".
  std::size_t i = 0;
  std::size_t at = 0;
  const std::string_view path = entry.path;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (i == wanted.size() || path.substr(at, end - at) != wanted[i]) return false;
    ++i;
    at = end + 1;
  }
  return i == wanted.size();
}

// Root entries in their order, each directory searched right after its own comparison.
const EmbeddedEntry* find(Tree entries, const std::vector<std::string_view>& wanted) {
  for (const auto& entry : entries) {
    if (matches(entry, wanted)) return &entry;
    if (entry.is_directory()) {
      if (const auto* found = find(entry.entries(), wanted)) return found;
    }
  }
  return nullptr;
}

const EmbeddedEntry* find_file(Tree tree, std::string_view path) {
  const auto wanted = components(path);
  if (!wanted || wanted->empty()) return nullptr;
  const auto* entry = find(tree, *wanted);
  return entry && entry->is_file() ? entry : nullptr;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<std::span<const std::uint8_t>> get_embedded_file(std::string_view path, Tree tree) {
  if (const auto* entry = find_file(tree, path)) return entry->contents();
  return std::nullopt;
}

std::string_view content_type_for(std::string_view file_path) {
  const std::string_view name = file_path.substr(file_path.find_last_of("/\\") + 1);
  const auto dot = name.rfind('.');
  // No dot, a dot only at the start (".env"), or a dot at the end: no extension.
  if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
    if (auto type = platform::embed::mime_type_for_extension(name.substr(dot + 1))) return *type;
  }
  return "application/octet-stream";
}

http::Response serve_index(Tree tree) {
  if (auto index = get_embedded_file("index.html", tree))
    return http::borrowed_bytes(http::Status::ok, "text/html", as_text(*index));
  return http::text(http::Status::not_found, "Fatal Error: index.html not found in bundle");
}

http::Response static_handler(std::string_view path, Tree tree) {
  if (path.empty()) path = "/";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty() || path == "index.html") return serve_index(tree);
  if (const auto* file = find_file(tree, path))
    return http::borrowed_bytes(http::Status::ok, content_type_for(file->path), as_text(file->contents()));
  if (path.find('.') != std::string_view::npos) return http::text(http::Status::not_found, "404 Not Found");
  return serve_index(tree);
}

}  // namespace server
