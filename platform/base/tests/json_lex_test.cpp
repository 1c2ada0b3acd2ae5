#include "base/json_lex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace json = base::json;

namespace {

struct Scanned {
  std::string text;  // content with escapes undone
  std::size_t next = 0;
  std::optional<json::Fault> fault;
  std::size_t at = 0;  // where the fault was seen, as an offset
};

// Scans `in` as a string's content (the opening quote already read).
template <json::Surrogates S, json::Utf8 U>
Scanned scan(const std::string& in) {
  std::string text;
  json::AppendTo sink{text};
  const auto* begin = reinterpret_cast<const json::Byte*>(in.data());
  json::Error error{};
  const json::Byte* p = json::scan_string<S, U>(begin, begin + in.size(), sink, error);
  Scanned out;
  out.text = text;
  if (p) {
    out.next = static_cast<std::size_t>(p - begin);
  } else {
    out.fault = error.fault;
    out.at = static_cast<std::size_t>(error.at - begin);
  }
  return out;
}

}  // namespace

TEST(JsonLex, StringsScanToTheirClosingQuote) {
  struct Case {
    std::string in;
    std::string text;
    std::size_t next;
  };
  const Case cases[] = {
      {"\"", "", 1},
      {"abc\" rest", "abc", 4},
      {"a long run of plain bytes past one block\"", "a long run of plain bytes past one block", 41},
      {R"(\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", 17},
      {R"(\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 25},
      {"caf\xC3\xA9\"", "caf\xC3\xA9", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto s = scan<json::Surrogates::Paired, json::Utf8::Checked>(c.in);
    ASSERT_FALSE(s.fault);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.next, c.next);
  }
}

// Each fault, and where it is seen: after the byte that showed it, or at the end.
TEST(JsonLex, StringFaultsAndTheirPlaces) {
  using F = json::Fault;
  struct Case {
    std::string in;
    F fault;
    std::size_t at;
  };
  const Case cases[] = {
      {"", F::Eof, 0},
      {"abc", F::Eof, 3},
      {"a\\", F::Eof, 2},
      {"a\\u12", F::Eof, 5},
      {"a\x01z\"", F::ControlCharacter, 2},
      {"\\q\"", F::InvalidEscape, 2},
      {"\\u12g4\"", F::InvalidEscape, 5},
      {"\\udc00\"", F::LoneSurrogate, 6},
      {"\\ud800\"", F::UnexpectedEndOfHexEscape, 7},
      {"\\ud800\\n\"", F::UnexpectedEndOfHexEscape, 8},
      {"\\ud800", F::Eof, 6},
      {"\\ud800\\u0041\"", F::LoneSurrogate, 12},
      {"\xFF\"", F::InvalidUtf8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto s = scan<json::Surrogates::Paired, json::Utf8::Checked>(c.in);
    ASSERT_TRUE(s.fault);
    EXPECT_EQ(*s.fault, c.fault);
    EXPECT_EQ(s.at, c.at);
  }
}

TEST(JsonLex, ThePoliciesDecideWhatIsAFault) {
  // Loose surrogates: a lone half is handed on, a pair is still joined.
  auto loose = scan<json::Surrogates::Loose, json::Utf8::Checked>(R"(\udc00\ud800x\ud83d\ude00")");
  EXPECT_FALSE(loose.fault);
  EXPECT_EQ(loose.text.substr(loose.text.size() - 4), "\xF0\x9F\x98\x80");
  // Unchecked bytes pass; at the close, malformed bytes are reported after the string's
  // other faults and at its closing quote.
  EXPECT_FALSE((scan<json::Surrogates::Paired, json::Utf8::Unchecked>("\xFF\"").fault));
  auto late = scan<json::Surrogates::Paired, json::Utf8::AtClose>("\xFF z\"");
  EXPECT_EQ(late.fault, json::Fault::InvalidUtf8);
  EXPECT_EQ(late.at, 4u);
  EXPECT_EQ((scan<json::Surrogates::Paired, json::Utf8::AtClose>("\xFF\x01\"").fault), json::Fault::ControlCharacter);
}

TEST(JsonLex, NumbersByTheGrammar) {
  struct Case {
    std::string in;
    std::optional<std::size_t> next;  // nothing: InvalidNumber
    std::size_t at = 0;
    bool integer = true;
    bool fits = true;
    std::uint64_t magnitude = 0;
  };
  const Case cases[] = {
      {"0", 1, 0, true, true, 0},
      {"-0,", 2, 0, true, true, 0},
      {"18446744073709551615]", 20, 0, true, true, UINT64_MAX},
      {"18446744073709551616", 20, 0, true, false},
      {"12.5e-3}", 7, 0, false, true, 12},
      {"1E+9", 4, 0, false, true, 1},
      {"-", std::nullopt, 1},
      {"-x", std::nullopt, 2},
      {"01", std::nullopt, 2},
      {"1.", std::nullopt, 2},
      {"1.e5", std::nullopt, 3},
      {"1e+", std::nullopt, 3},
      {"1ex", std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto* begin = reinterpret_cast<const json::Byte*>(c.in.data());
    json::Number n;
    json::Error error{};
    const json::Byte* p = json::scan_number(begin, begin + c.in.size(), n, error);
    if (!c.next) {
      ASSERT_EQ(p, nullptr);
      EXPECT_EQ(error.fault, json::Fault::InvalidNumber);
      EXPECT_EQ(static_cast<std::size_t>(error.at - begin), c.at);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(p - begin), *c.next);
    EXPECT_EQ(n.integer, c.integer);
    EXPECT_EQ(n.fits_u64, c.fits);
    if (c.fits) {
      EXPECT_EQ(n.magnitude, c.magnitude);
    }
  }
}

TEST(JsonLex, QuotedAsTheErrorMessagesShowIt) {
  EXPECT_EQ(json::quoted(""), "\"\"");
  EXPECT_EQ(json::quoted(std::string("a\"b\\c\n\r\t\0\x01\x1f\x7f", 12) + "\xC3\xA9"),
            "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{1f}\\u{7f}\xC3\xA9\"");
}
