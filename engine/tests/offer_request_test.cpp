#include "engine/offer_request.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

struct Accepted {
  std::string body;
  SdpType type;
  std::string sdp;
};

TEST(OfferRequestReader, AcceptsEveryFormTheRecordsAllow) {
  const Accepted rows[] = {
      {R"({"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}})", SdpType::offer,
       "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"},
      {R"([{"type":"offer","sdp":"x"}])", SdpType::offer, "x"},
      {R"({"sdp":["offer","x"]})", SdpType::offer, "x"},
      {R"([["rollback","x"]])", SdpType::rollback, "x"},
      {R"({"sdp":{"type":{"offer":null},"sdp":"x"}})", SdpType::offer, "x"},
      {R"({"sdp":{"type":{ "pranswer" : null },"sdp":"x"}})", SdpType::pranswer, "x"},
      {R"({"sdp":{"type":"answer","sdp":"x"}})", SdpType::answer, "x"},
      {R"({"sdp":{"type":"Unspecified","sdp":""}})", SdpType::Unspecified, ""},
      {R"({"a":[1,{"b":null},[[[]]]],"sdp":{"x":true,"type":"offer","y":-1.5e3,"sdp":"x","z":{}},"w":"s\"\u00e9"})",
       SdpType::offer, "x"},
      {R"({"sdp":{"type":"offer","sdp":"x"}} trailing bytes {[ are not looked at)", SdpType::offer, "x"},
      {std::string(R"({"sdp":{"type":"offer","sdp":"x"}})") + std::string("\x00\xff", 2), SdpType::offer, "x"},
      {" \r\n\t{ \"sdp\" : { \"sdp\" : \"x\" , \"type\" : \"offer\" } } ", SdpType::offer, "x"},
      {R"({"\u0073dp":{"typ\u0065":"offer","sdp":"x"}})", SdpType::offer, "x"},
      {R"({"sdp":{"type":"offer","sdp":"\u00e9\ud83d\ude00\n\t\"\\\/\b\f"}})", SdpType::offer,
       "\xc3\xa9\xf0\x9f\x98\x80\n\t\"\\/\b\f"},
      {"{\"sdp\":{\"type\":\"offer\",\"sdp\":\"\xc3\xa9 raw UTF-8\"}}", SdpType::offer, "\xc3\xa9 raw UTF-8"},
      {"{\"skip\":\"\xff raw bytes in a skipped string are not checked\",\"sdp\":[\"offer\",\"x\"]}", SdpType::offer,
       "x"},
      {"{\"deep\":" + std::string(10000, '[') + std::string(10000, ']') + ",\"sdp\":[\"offer\",\"x\"]}", SdpType::offer,
       "x"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 100));
    auto r = read_offer_request(row.body);
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    EXPECT_EQ(r->sdp.type, row.type);
    EXPECT_EQ(r->sdp.sdp, row.sdp);
  }
}

struct Rejected {
  std::string body;
  bool syntax;
  std::string detail;
};

TEST(OfferRequestReader, RejectsWithTheReadersTexts) {
  const std::string one_of = "expected one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback`";
  const Rejected rows[] = {
      // Premature ends and syntax.
      {"", true, "EOF while parsing a value at line 1 column 0"},
      {"   ", true, "EOF while parsing a value at line 1 column 3"},
      {"{", true, "EOF while parsing an object at line 1 column 1"},
      {"{\n", true, "EOF while parsing an object at line 2 column 0"},
      {R"({"sdp":)", true, "sdp: EOF while parsing a value at line 1 column 7"},
      {R"({"sdp":{"type":"offer","sdp":"x)", true, "sdp.sdp: EOF while parsing a string at line 1 column 31"},
      {R"({"sdp":{"type":"offer","sdp":"x"})", true, "EOF while parsing an object at line 1 column 33"},
      {R"({"sdp":["offer")", true, "sdp: EOF while parsing a list at line 1 column 15"},
      {R"({"sdp":{"type":"offer","sdp":"x",}})", true, "sdp: trailing comma at line 1 column 34"},
      {R"({"sdp":{"type":"offer","sdp":"x"} "x"})", true, "expected `,` or `}` at line 1 column 35"},
      {R"({"sdp" 1})", true, "expected `:` at line 1 column 8"},
      {R"({1:2})", true, "key must be a string at line 1 column 2"},
      {R"({"a":[1,]})", true, "a: expected value at line 1 column 9"},
      {R"({"a":{"b":1,}})", true, "a: key must be a string at line 1 column 13"},
      {R"({"a":01})", true, "a: invalid number at line 1 column 7"},
      {R"({"a":nul})", true, "a: expected ident at line 1 column 9"},
      {R"({"a":"\q"})", true, "a: invalid escape at line 1 column 8"},
      {"{\"sdp\":{\"type\":\"offer\",\"sdp\":\"a\x01"
       "b\"}}",
       true, "sdp.sdp: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 32"},
      {"{\"sdp\":{\"type\":\"offer\",\"sdp\":\"\xff\"}}", true,
       "sdp.sdp: invalid unicode code point at line 1 column 32"},
      {R"({"sdp":{"type":"offer","sdp":"\ud800x"}})", true,
       "sdp.sdp: unexpected end of hex escape at line 1 column 37"},
      {R"({"sdp":{"type":"offer","sdp":"\udc00"}})", true,
       "sdp.sdp: lone leading surrogate in hex escape at line 1 column 36"},
      // A longer array is a syntax error.
      {R"([{"type":"offer","sdp":"x"},1])", true, "trailing characters at line 1 column 29"},
      {R"([{"type":"offer","sdp":"x"},])", true, "trailing comma at line 1 column 29"},
      {R"({"sdp":["offer","x","y"]})", true, "sdp: trailing characters at line 1 column 21"},
      // The type must be a string or an object.
      {R"({"sdp":{"type":1,"sdp":"x"}})", true, "sdp.type: expected value at line 1 column 16"},
      {R"({"sdp":{"type":null,"sdp":"x"}})", true, "sdp.type: expected value at line 1 column 16"},
      {R"({"sdp":{"type":["offer"],"sdp":"x"}})", true, "sdp.type: expected value at line 1 column 16"},
      {R"({"sdp":[true,"x"]})", true, "sdp[0]: expected value at line 1 column 9"},
      {R"({"sdp":{"type":{},"sdp":"x"}})", true, "sdp.type: expected value at line 1 column 17"},
      {R"({"sdp":{"type":{"offer":null,"x":1},"sdp":"x"}})", true, "sdp.type: expected value at line 1 column 28"},
      // Well-formed JSON that does not fit.
      {"{}", false, "missing field `sdp` at line 1 column 2"},
      {R"({"other":1})", false, "missing field `sdp` at line 1 column 11"},
      {"[]", false, "invalid length 0, expected struct OfferRequest with 1 element at line 1 column 2"},
      {"5", false, "invalid type: integer `5`, expected struct OfferRequest at line 1 column 1"},
      {"-7", false, "invalid type: integer `-7`, expected struct OfferRequest at line 1 column 2"},
      {"2.5", false, "invalid type: floating point `2.5`, expected struct OfferRequest at line 1 column 3"},
      {"null", false, "invalid type: null, expected struct OfferRequest at line 1 column 4"},
      {"true", false, "invalid type: boolean `true`, expected struct OfferRequest at line 1 column 4"},
      {R"("x")", false, "invalid type: string \"x\", expected struct OfferRequest at line 1 column 3"},
      // The found string is quoted as the shell's argument errors quote it.
      {R"("a\u0000b\u0001\u007f\t\"")", false,
       "invalid type: string \"a\\0b\\u{1}\\u{7f}\\t\\\"\", expected struct OfferRequest at line 1 column 26"},
      {R"({"sdp":"v=0"})", false,
       "sdp: invalid type: string \"v=0\", expected struct RTCSessionDescription at line 1 column 12"},
      {"{\n\"sdp\": 5\n}", false,
       "sdp: invalid type: integer `5`, expected struct RTCSessionDescription at line 2 column 8"},
      {R"({"sdp":{}})", false, "sdp: missing field `type` at line 1 column 9"},
      {R"({"sdp":{"sdp":"x"}})", false, "sdp: missing field `type` at line 1 column 18"},
      {R"({"sdp":{"type":"offer"}})", false, "sdp: missing field `sdp` at line 1 column 23"},
      {R"({"sdp":[]})", false,
       "sdp: invalid length 0, expected struct RTCSessionDescription with 2 elements at line 1 column 9"},
      {R"({"sdp":["offer"]})", false,
       "sdp: invalid length 1, expected struct RTCSessionDescription with 2 elements at line 1 column 16"},
      {R"({"sdp":{"type":"Offer","sdp":"x"}})", false,
       "sdp.type: unknown variant `Offer`, " + one_of + " at line 1 column 22"},
      {R"({"sdp":{"type":"","sdp":"x"}})", false, "sdp.type: unknown variant ``, " + one_of + " at line 1 column 17"},
      {R"({"sdp":{"type":{"Offer":null},"sdp":"x"}})", false,
       "sdp.type: unknown variant `Offer`, " + one_of + " at line 1 column 23"},
      {R"({"sdp":{"type":{"offer":1},"sdp":"x"}})", false,
       "sdp.type: invalid type: integer `1`, expected unit at line 1 column 25"},
      {R"([["Offer","x"]])", false, "[0][0]: unknown variant `Offer`, " + one_of + " at line 1 column 9"},
      {R"({"sdp":{"type":"offer","sdp":5}})", false,
       "sdp.sdp: invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"({"sdp":{"type":"offer","sdp":null}})", false,
       "sdp.sdp: invalid type: null, expected a string at line 1 column 33"},
      {R"({"sdp":{"type":"offer","sdp":{}}})", false,
       "sdp.sdp: invalid type: map, expected a string at line 1 column 29"},
      {R"({"sdp":{"type":"offer","sdp":"x"},"sdp":{}})", false, "duplicate field `sdp` at line 1 column 39"},
      {R"({"sdp":{"type":"offer","type":"offer","sdp":"x"}})", false,
       "sdp: duplicate field `type` at line 1 column 29"},
      {R"({"sdp":{"sdp":"x","type":"offer","sdp":"y"}})", false, "sdp: duplicate field `sdp` at line 1 column 38"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = read_offer_request(row.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().syntax, row.syntax);
    EXPECT_EQ(r.error().detail, row.detail);
  }
}

TEST(OfferRequestReader, AnSdpOfAnyLengthIsReadWhole) {
  std::string sdp;
  while (sdp.size() < 2'000'000) sdp += "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host\\r\\n";
  auto r = read_offer_request(R"({"sdp":{"type":"offer","sdp":")" + sdp + "\"}}");
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  EXPECT_EQ(r->sdp.sdp.find("\\r"), std::string::npos);
  EXPECT_EQ(r->sdp.sdp.size(), sdp.size() / 62 * 60);
}

TEST(SdpType, TextsAreTheMemberNames) {
  EXPECT_EQ(to_string(SdpType::Unspecified), "Unspecified");
  EXPECT_EQ(to_string(SdpType::offer), "offer");
  EXPECT_EQ(to_string(SdpType::pranswer), "pranswer");
  EXPECT_EQ(to_string(SdpType::answer), "answer");
  EXPECT_EQ(to_string(SdpType::rollback), "rollback");
}

}  // namespace
}  // namespace engine
