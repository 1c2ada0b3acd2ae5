/*
 * Tests parse_ping_message and write_ping_reply together through a helper that parses a payload,
 * replaces its s_rx with a channel count, and writes the reply into a vector that already holds
 * bytes. Each table case pairs a payload with its expected reply, or with nullopt when the payload
 * must be refused and so echoed. Together the cases pin down the accepted object and array forms,
 * the strict number and JSON grammar, and duplicate and unknown members. They also cover string
 * escapes and UTF-8 checks, deep nesting and long data text.
 */
#include "engine/ping_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The span points into s's own storage and is only valid while that storage lives; every caller
// here passes a literal or a string that outlives the parse and reply.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reply the engine would send for `payload` with the channel count `count`, or
// nothing when the payload is not a PingMessage (and so is echoed).
std::optional<std::string> reply(std::string_view payload, std::uint64_t count = 1) {
  // A payload that fails any check gives an empty result, which reply turns into nullopt to mean
  // the engine would echo it.
  auto message = engine::parse_ping_message(bytes(payload));
  if (!message) return std::nullopt;
  // The sender's s_rx is replaced by the engine's count, so the ObjectForm payload with s_rx 99
  // still gets s_rx 1 in its reply.
  message->s_rx = count;
  // If write_ping_reply appended instead of replacing, every reply would start with "xy" and no
  // expected string would match.
  std::vector<std::uint8_t> out{'x', 'y'};  // replaced, not appended to
  engine::write_ping_reply(*message, out);
  return std::string(out.begin(), out.end());
}

struct Case {
  std::string_view payload;
  std::optional<std::string_view> expected;  // nullopt: not a PingMessage
};

// ASSERT_TRUE returns from check only, so the first expected reply that is missing ends the
// remaining cases of that table.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Uses the default count of 1, which is why every expected reply in the tables carries s_rx 1.
    auto got = reply(c.payload);
    if (c.expected) {
      ASSERT_TRUE(got) << "should be valid: " << c.payload;
      EXPECT_EQ(*got, *c.expected) << "payload: " << c.payload;
    } else {
      // value_or shows the reply that was wrongly produced when a payload should have been
      // refused.
      EXPECT_FALSE(got) << "should be echoed: " << c.payload << " -> " << got.value_or("");
    }
  }
}

constexpr std::nullopt_t echo = std::nullopt;

// Member order on input does not matter; the reply always lists seq, timestamp and s_rx in that
// order, then data only when it is a string, so null data is left out.
TEST(PingMessage, ObjectForm) {
  check({
      {R"({"seq":7,"timestamp":250})", R"({"seq":7,"timestamp":250,"s_rx":1})"},
      {R"({"timestamp":250,"seq":7})", R"({"seq":7,"timestamp":250,"s_rx":1})"},
      {R"({"seq":7,"timestamp":250,"s_rx":99})", R"({"seq":7,"timestamp":250,"s_rx":1})"},
      {R"({"seq":1,"timestamp":2,"data":null})", R"({"seq":1,"timestamp":2,"s_rx":1})"},
      {R"({"data":"abc","seq":1,"timestamp":2})", R"({"seq":1,"timestamp":2,"s_rx":1,"data":"abc"})"},
      {R"({"seq":1,"timestamp":2,"data":""})", R"({"seq":1,"timestamp":2,"s_rx":1,"data":""})"},
      {" \t\r\n{ \"seq\" : 1 ,\n\"timestamp\"\t:\r2 } \n ", R"({"seq":1,"timestamp":2,"s_rx":1})"},
      {R"({"seq":0,"timestamp":0})", R"({"seq":0,"timestamp":0,"s_rx":1})"},
      {R"({"seq":18446744073709551615,"timestamp":1})", R"({"seq":18446744073709551615,"timestamp":1,"s_rx":1})"},
      // Names may be escaped.
      {R"({"\u0073eq":1,"time\u0073tamp":2,"d\u0061ta":"x"})", R"({"seq":1,"timestamp":2,"s_rx":1,"data":"x"})"},
  });
}

// The array holds seq and timestamp, then an optional number (s_rx) and an optional string or null
// (data). Fewer than two elements, more than four, a wrong type in either optional slot, or bad
// commas are refused.
TEST(PingMessage, ArrayForm) {
  check({
      {"[5,9]", R"({"seq":5,"timestamp":9,"s_rx":1})"},
      {"[5,9,42]", R"({"seq":5,"timestamp":9,"s_rx":1})"},
      {R"([5,9,0,"hi"])", R"({"seq":5,"timestamp":9,"s_rx":1,"data":"hi"})"},
      {"[5,9,0,null]", R"({"seq":5,"timestamp":9,"s_rx":1})"},
      {" [ 5 , 9 ] ", R"({"seq":5,"timestamp":9,"s_rx":1})"},
      {"[]", echo},
      {"[5]", echo},
      {R"([5,9,0,"hi",1])", echo},
      {"[5,9,null]", echo},
      {"[5,9,0,7]", echo},
      {"[5,9,]", echo},
      {"[5,,9]", echo},
      {"[5 9]", echo},
      {"[5,9", echo},
  });
}

// Only plain non-negative integers that fit in 64 bits are accepted: fractions, exponents, signs
// (even -0), leading zeros, quoted numbers, literals and one past the maximum all cause an echo.
// s_rx is held to the same rule even though its value is replaced.
TEST(PingMessage, NumbersAreUnsigned64BitIntegersOnly) {
  check({
      {R"({"seq":7,"timestamp":250.0})", echo},
      {R"({"seq":7,"timestamp":2.5})", echo},
      {R"({"seq":7,"timestamp":1e3})", echo},
      {R"({"seq":7,"timestamp":1E3})", echo},
      {R"({"seq":-1,"timestamp":1})", echo},
      {R"({"seq":-0,"timestamp":1})", echo},
      {R"({"seq":"7","timestamp":1})", echo},
      {R"({"seq":true,"timestamp":1})", echo},
      {R"({"seq":false,"timestamp":1})", echo},
      {R"({"seq":null,"timestamp":1})", echo},
      {R"({"seq":[7],"timestamp":1})", echo},
      {R"({"seq":07,"timestamp":1})", echo},
      {R"({"seq":+7,"timestamp":1})", echo},
      {R"({"seq":18446744073709551616,"timestamp":1})", echo},
      {R"({"seq":99999999999999999999,"timestamp":1})", echo},
      {R"({"seq":1,"timestamp":1,"s_rx":-1})", echo},
      {R"({"seq":1,"timestamp":1,"s_rx":null})", echo},
      {R"({"seq":1,"timestamp":1,"s_rx":1.5})", echo},
  });
}

// Exact, case-sensitive names after unescaping decide what counts as a duplicate, so seq written
// once plainly and once escaped is refused. Unknown members may repeat and hold anything
// well-formed. Only space, tab, CR and LF may surround the single value, so a trailing vertical
// tab or a leading byte-order mark is refused.
TEST(PingMessage, MembersAndStructure) {
  check({
      // A missing required member, or any of the four twice.
      {R"({"seq":7})", echo},
      {R"({"timestamp":7})", echo},
      {"{}", echo},
      {R"({"seq":1,"seq":1,"timestamp":2})", echo},
      {R"({"seq":1,"timestamp":2,"timestamp":2})", echo},
      {R"({"seq":1,"timestamp":2,"s_rx":1,"s_rx":1})", echo},
      {R"({"seq":1,"timestamp":2,"data":null,"data":null})", echo},
      {R"({"seq":1,"timestamp":2,"data":"a","data":"a"})", echo},
      {R"({"seq":1,"\u0073eq":1,"timestamp":2})", echo},
      // Other members are skipped, repeated or not, whatever they hold.
      {R"({"x":1,"x":2,"seq":1,"timestamp":2})", R"({"seq":1,"timestamp":2,"s_rx":1})"},
      {R"({"seq":1,"meta":{"a":[1,-2.5e+3,true,false,null,"s\"]}"],"b":{}},"timestamp":2,"z":[]})",
       R"({"seq":1,"timestamp":2,"s_rx":1})"},
      {R"({"Seq":1,"seq":1,"timestamp":2})", R"({"seq":1,"timestamp":2,"s_rx":1})"},
      {R"({"seq ":1,"seq":1,"timestamp":2})", R"({"seq":1,"timestamp":2,"s_rx":1})"},
      // But they must be well-formed JSON.
      {R"({"seq":1,"timestamp":2,"x":[1,}])", echo},
      {R"({"seq":1,"timestamp":2,"x":[1})", echo},
      {R"({"seq":1,"timestamp":2,"x":{"a"}})", echo},
      {R"({"seq":1,"timestamp":2,"x":{"a":1,}})", echo},
      {R"({"seq":1,"timestamp":2,"x":01})", echo},
      {R"({"seq":1,"timestamp":2,"x":1.})", echo},
      {R"({"seq":1,"timestamp":2,"x":.5})", echo},
      {R"({"seq":1,"timestamp":2,"x":1e})", echo},
      {R"({"seq":1,"timestamp":2,"x":tru})", echo},
      {R"({"seq":1,"timestamp":2,"x":NaN})", echo},
      {R"({"seq":1,"timestamp":2,"x":'a'})", echo},
      {R"({"seq":1,"timestamp":2,"x":"\x"})", echo},
      {R"({"seq":1,"timestamp":2,x:1})", echo},
      // Exactly one value, surrounded by nothing but JSON whitespace.
      {"", echo},
      {" \t\r\n", echo},
      {R"({"seq":1,"timestamp":2}x)", echo},
      {R"({"seq":1,"timestamp":2}{})", echo},
      {R"({"seq":1,"timestamp":2},)", echo},
      {"{\"seq\":1,\"timestamp\":2}\v", echo},
      {"\xEF\xBB\xBF{\"seq\":1,\"timestamp\":2}", echo},
      {R"({"seq":1,"timestamp":2)", echo},
      {R"({"seq":1,"timestamp":2,})", echo},
      {R"({"seq":1 "timestamp":2})", echo},
      {R"({"seq"1,"timestamp":2})", echo},
      {"\"seq\"", echo},
      {"7", echo},
      {"null", echo},
      {"hello", echo},
  });
}

TEST(PingMessage, DataTextAndEscapes) {
  check({
      // Escapes are undone, then written the one canonical way.
      {R"({"seq":1,"timestamp":2,"data":"a\"b\\c\/d"})", R"({"seq":1,"timestamp":2,"s_rx":1,"data":"a\"b\\c/d"})"},
      {R"({"seq":1,"timestamp":2,"data":"\b\f\n\r\t"})", R"({"seq":1,"timestamp":2,"s_rx":1,"data":"\b\f\n\r\t"})"},
      {R"({"seq":1,"timestamp":2,"data":"\u0008\u000C\u000a\u000d\u0009"})",
       R"({"seq":1,"timestamp":2,"s_rx":1,"data":"\b\f\n\r\t"})"},
      {R"({"seq":1,"timestamp":2,"data":"\u0000\u0001\u001F\u001b"})",
       R"({"seq":1,"timestamp":2,"s_rx":1,"data":"\u0000\u0001\u001f\u001b"})"},
      {R"({"seq":1,"timestamp":2,"data":"\u0022\u005C\u002f\u0041\u007f"})",
       "{\"seq\":1,\"timestamp\":2,\"s_rx\":1,\"data\":\"\\\"\\\\/A\x7f\"}"},
      // Non-ASCII goes out as UTF-8, escaped or not on the way in.
      {R"({"seq":1,"timestamp":2,"data":"\u00e9\u00E9é"})",
       "{\"seq\":1,\"timestamp\":2,\"s_rx\":1,\"data\":\"\xC3\xA9\xC3\xA9\xC3\xA9\"}"},
      {R"({"seq":1,"timestamp":2,"data":"\u20AC\ud83d\ude00😀"})",
       "{\"seq\":1,\"timestamp\":2,\"s_rx\":1,\"data\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"}"},
      {R"({"seq":1,"timestamp":2,"data":"\uDBFF\uDFFF"})",
       "{\"seq\":1,\"timestamp\":2,\"s_rx\":1,\"data\":\"\xF4\x8F\xBF\xBF\"}"},
      // Lone or reversed surrogates are no UTF-8 text.
      {R"({"seq":1,"timestamp":2,"data":"\ud800"})", echo},
      {R"({"seq":1,"timestamp":2,"data":"\ud800x"})", echo},
      {R"({"seq":1,"timestamp":2,"data":"\udc00"})", echo},
      {R"({"seq":1,"timestamp":2,"data":"\ude00\ud83d"})", echo},
      {R"({"seq":1,"timestamp":2,"data":"\ud83d\u0041"})", echo},
      {R"({"seq":1,"timestamp":2,"data":"\ud83d\n"})", echo},
      // Raw bytes must be UTF-8 and no raw control characters.
      {"{\"seq\":1,\"timestamp\":2,\"data\":\"\xC3\"}", echo},
      {"{\"seq\":1,\"timestamp\":2,\"data\":\"\xFF\"}", echo},
      {"{\"seq\":1,\"timestamp\":2,\"data\":\"\xC0\xAF\"}", echo},
      {"{\"seq\":1,\"timestamp\":2,\"data\":\"\xE0\x80\xAF\"}", echo},
      {"{\"seq\":1,\"timestamp\":2,\"data\":\"\xED\xA0\x80\"}", echo},
      {"{\"seq\":1,\"timestamp\":2,\"data\":\"\xF4\x90\x80\x80\"}", echo},
      {"{\"seq\":1,\"timestamp\":2,\"data\":\"\xE2\x82\"}", echo},
      {"{\"seq\":1,\"timestamp\":2,\"data\":\"a\nb\"}", echo},
      {"{\"seq\":1,\"timestamp\":2,\"data\":\"a\tb\"}", echo},
      {R"({"seq":1,"timestamp":2,"data":"\u12"})", echo},
      {R"({"seq":1,"timestamp":2,"data":"\u12G4"})", echo},
      {R"({"seq":1,"timestamp":2,"data":"\a"})", echo},
      {R"({"seq":1,"timestamp":2,"data":"abc)", echo},
      // "data" takes text or null only.
      {R"({"seq":1,"timestamp":2,"data":5})", echo},
      {R"({"seq":1,"timestamp":2,"data":true})", echo},
      {R"({"seq":1,"timestamp":2,"data":["a"]})", echo},
      {R"({"seq":1,"timestamp":2,"data":{}})", echo},
      // Raw text outside "data" must be UTF-8 too; escapes there are grammar only.
      {"{\"seq\":1,\"timestamp\":2,\"x\":\"\xFF\"}", echo},
      {R"({"seq":1,"timestamp":2,"x":"\ud800"})", R"({"seq":1,"timestamp":2,"s_rx":1})"},
  });
}

// The parsed data keeps a has_escapes flag, and decode gives the unescaped text. In the array form
// the third element lands in s_rx as given before reply would overwrite it.
TEST(PingMessage, DecodeGivesTheText) {
  auto m = engine::parse_ping_message(bytes(R"({"seq":1,"timestamp":2,"data":"a\u00e9\ud83d\ude00\n\/"})"));
  ASSERT_TRUE(m && m->data);
  EXPECT_TRUE(m->data->has_escapes);
  EXPECT_EQ(m->data->decode(), "a\xC3\xA9\xF0\x9F\x98\x80\n/");
  auto plain = engine::parse_ping_message(bytes(R"([1,2,3,"plain"])"));
  ASSERT_TRUE(plain && plain->data);
  EXPECT_FALSE(plain->data->has_escapes);
  EXPECT_EQ(plain->data->decode(), "plain");
  EXPECT_EQ(plain->seq, 1u);
  EXPECT_EQ(plain->timestamp, 2u);
  EXPECT_EQ(plain->s_rx, 3u);
}

// The count passes through unchanged at both ends of its range, with no clamping or special case
// for zero.
TEST(PingMessage, CountIsWrittenAsGiven) {
  EXPECT_EQ(reply("[5,9]", 18446744073709551615ull), R"({"seq":5,"timestamp":9,"s_rx":18446744073709551615})");
  EXPECT_EQ(reply("[5,9]", 0), R"({"seq":5,"timestamp":9,"s_rx":0})");
}

// The cases expect unclosed nesting at 65,536 levels to be refused without a crash, and a far
// deeper valid value to be accepted. So the parser must not recurse per level and must not cap
// depth.
TEST(PingMessage, DeepNestingNeitherCrashesNorLimitsDepth) {
  // 65 KiB of open brackets: not valid, and no stack overflow.
  EXPECT_FALSE(reply(std::string(65536, '[')));
  EXPECT_FALSE(reply(R"({"seq":1,"timestamp":2,"x":)" + std::string(65536, '[')));
  EXPECT_FALSE(reply(R"({"seq":1,"timestamp":2,"x":)" + std::string(65536, '{')));

  // A valid ping with an extra member nested 30,000 levels deep is still a ping,
  // objects and arrays mixed.
  std::string deep;
  // Each pass opens one array and one object, so 15,000 passes give 30,000 levels, closed below in
  // reverse as "}]".
  for (int i = 0; i < 15000; ++i) deep += R"([{"k":)";
  deep += "null";
  for (int i = 0; i < 15000; ++i) deep += "}]";
  EXPECT_EQ(reply(R"({"seq":3,"extra":)" + deep + R"(,"timestamp":4})"), R"({"seq":3,"timestamp":4,"s_rx":1})");

  // Mismatched closers deep down are caught.
  std::string bad = deep;
  // deep ends in "}]", so the byte at size minus 2 is the innermost-last object closer; making it
  // ']' closes an object with an array bracket.
  bad[bad.size() - 2] = ']';
  EXPECT_FALSE(reply(R"({"seq":3,"extra":)" + bad + R"(,"timestamp":4})"));
}

TEST(PingMessage, LargeDataRoundTrips) {
  // Long text crosses the word-at-a-time scan with specials at every offset.
  std::string text;
  // Every 37th position, including 0, adds an escaped newline, which is written back the same way.
  // Other 53rd positions add a two-byte UTF-8 character. The reply's data should therefore equal
  // the input text byte for byte.
  for (int i = 0; i < 3000; ++i) text += (i % 37 == 0) ? "\\n" : (i % 53 == 0) ? "\xC3\xA9" : "a";
  auto got = reply(R"({"seq":1,"timestamp":2,"data":")" + text + "\"}");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"seq":1,"timestamp":2,"s_rx":1,"data":")" + text + "\"}");
  // A raw 0x01 byte is placed at each of the first 20 offsets of a 40-byte run, so it falls at
  // every position within a machine word and is still refused.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string raw(40, 'b');
    raw[at] = '\x01';
    EXPECT_FALSE(reply(R"({"seq":1,"timestamp":2,"data":")" + raw + "\"}")) << at;
  }
}

}  // namespace
