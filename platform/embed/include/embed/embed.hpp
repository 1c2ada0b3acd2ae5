#pragma once
// A folder compiled into the program as a constant file tree (see quarvelin_embed in
// embed.cmake), and the extension to MIME type table for serving its files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::embed {

// One entry of a compiled-in tree. Everything is constant data: a file's contents are
// the folder's bytes as they were, unchanged, and handing them out copies nothing.
struct EmbeddedEntry {
  enum class Kind { File, Directory };

  Kind kind;
  // Relative to the tree's root, components joined by "/" ("fonts/inter-400.ttf"; a
  // root entry's path is its name).
  std::string_view path;
  const std::uint8_t* data = nullptr;  // files
  std::size_t size = 0;
  const EmbeddedEntry* children = nullptr;  // directories
  std::size_t child_count = 0;

  static constexpr EmbeddedEntry file(std::string_view path, const std::uint8_t* data, std::size_t size) {
    return {Kind::File, path, data, size, nullptr, 0};
  }
  static constexpr EmbeddedEntry directory(std::string_view path, const EmbeddedEntry* children, std::size_t count) {
    return {Kind::Directory, path, nullptr, 0, children, count};
  }

  bool is_file() const { return kind == Kind::File; }
  bool is_directory() const { return kind == Kind::Directory; }
  std::span<const std::uint8_t> contents() const { return {data, size}; }
  std::span<const EmbeddedEntry> entries() const { return {children, child_count}; }
};

// A tree's root entries, in their stored order.
using Tree = std::span<const EmbeddedEntry>;

// The MIME type of a file-name extension (without its dot), compared without regard to
// ASCII case; nothing for an extension the table lacks.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

}  // namespace platform::embed
