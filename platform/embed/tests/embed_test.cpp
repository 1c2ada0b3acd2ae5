/*
 * Checks a compiled-in fixture tree for the order of its root and directory entries, their paths
 * and exact bytes, and checks the MIME lookup for fixed rows, letter case, absent extensions and
 * the table's order and uniqueness.
 */
#include "embed/embed.hpp"

#include "mime_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fixture {
extern const platform::embed::Tree TREE;
}

namespace {

using platform::embed::EmbeddedEntry;

// Copies through the span's range, so zero bytes inside the contents are kept rather than ending
// the string.
std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// The root keeps its stored order ("zeta.txt" before "sub"), while the directory's children come
// sorted.
TEST(Embed, RootInStoredOrderDirectoriesSortedBytesExact) {
  const auto& tree = fixture::TREE;
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0].path, "zeta.txt");
  EXPECT_TRUE(tree[0].is_file());
  EXPECT_EQ(text(tree[0].contents()), "zeta\n");

  EXPECT_EQ(tree[1].path, "sub");
  ASSERT_TRUE(tree[1].is_directory());
  const auto sub = tree[1].entries();
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0].path, "sub/a.png");
  // In the expected bytes below, the literal is split so "12" is not read as more hex digits of
  // \x00, and the length 11 is given so the string runs past its zero bytes.
  EXPECT_EQ(sub[1].path, "sub/b.css");
  // Bytes that a string literal must escape, and digits right after an escape.
  EXPECT_EQ(text(sub[0].contents()), std::string("\x00\xff?\"\\\x01\x00"
                                                 "12?\x7f",
                                                 11));
  EXPECT_EQ(text(sub[1].contents()), "b{}");

  // A zero-length file is still an entry of its own; only its size is compared.
  EXPECT_EQ(tree[2].path, "empty.bin");
  EXPECT_TRUE(tree[2].is_file());
  EXPECT_EQ(tree[2].contents().size(), 0u);
}

TEST(Embed, MimeTypesFixedRowsAndCase) {
  using platform::embed::mime_type_for_extension;
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"js", "text/javascript"}, {"css", "text/css"},
      {"html", "text/html"},     {"ttf", "font/ttf"},
      {"png", "image/png"},      {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},  {"webmanifest", "application/manifest+json"}};
  for (const auto& [ext, type] : fixed) {
    EXPECT_EQ(mime_type_for_extension(ext), type) << ext;
    std::string upper = ext;
    // Subtracting 'a' - 'A' upper-cases only because every fixed extension is all lower-case
    // letters.
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(mime_type_for_extension(upper), type) << upper;
  }
  EXPECT_EQ(mime_type_for_extension("PdF"), "application/pdf");
  EXPECT_EQ(mime_type_for_extension("json"), "application/json");
  EXPECT_EQ(mime_type_for_extension("wasm"), "application/wasm");
  EXPECT_EQ(mime_type_for_extension("no-such-extension"), std::nullopt);
  EXPECT_EQ(mime_type_for_extension(""), std::nullopt);
}

TEST(Embed, MimeTableIsSortedLowerCaseAndUnique) {
  using platform::embed::detail::kMimeTable;
  using platform::embed::detail::kMimeTableSize;
  ASSERT_GT(kMimeTableSize, 1000u);
  for (std::size_t i = 0; i < kMimeTableSize; ++i) {
    const auto& row = kMimeTable[i];
    for (char c : row.extension) EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.extension;
    if (i > 0) {
      // A strict less-than between neighbours checks order and uniqueness at once, the two things
      // the bisection in mime_type_for_extension relies on.
      EXPECT_LT(kMimeTable[i - 1].extension, row.extension);
    }
    // Every row is found by the bisection.
    EXPECT_EQ(platform::embed::mime_type_for_extension(row.extension), row.type);
  }
}

}  // namespace
