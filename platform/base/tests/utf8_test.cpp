#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8, SequenceLengthsAtTheBoundaries) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {std::string(1, '\0'), 1},
      {"\x7F", 1},
      {"\xC2\x80", 2},          // U+0080
      {"\xC1\xBF", 0},          // overlong U+007F
      {"\xDF\xBF", 2},          // U+07FF
      {"\xE0\x9F\xBF", 0},      // overlong U+07FF
      {"\xE0\xA0\x80", 3},      // U+0800
      {"\xED\x9F\xBF", 3},      // U+D7FF
      {"\xED\xA0\x80", 0},      // surrogate U+D800
      {"\xEF\xBF\xBF", 3},      // U+FFFF
      {"\xF0\x8F\xBF\xBF", 0},  // overlong U+FFFF
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\x80", 0},          // lone continuation
      {"\xE2\x82", 0},      // cut short
      {"\xE2\x28\xA1", 0},  // continuation missing
      {"\xFF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(base::utf8_sequence_length(c.bytes), c.length);
    EXPECT_EQ(base::is_valid_utf8(c.bytes), c.length == c.bytes.size());
  }
  EXPECT_TRUE(base::is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(base::is_valid_utf8("caf\xC3"));
}

TEST(Utf8, EncodesEachLengthAtItsBounds) {
  for (std::uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    unsigned char buf[4];
    const std::size_t n = base::encode_utf8(cp, buf);
    const std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    EXPECT_EQ(n, want) << cp;
    EXPECT_EQ(base::utf8_sequence_length(buf, buf + n), n) << cp;
  }
  unsigned char euro[4];
  ASSERT_EQ(base::encode_utf8(0x20AC, euro), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(euro), 3), "\xE2\x82\xAC");
}
