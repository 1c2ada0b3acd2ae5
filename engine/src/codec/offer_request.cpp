#include "engine/offer_request.hpp"

#include "base/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace engine {
namespace {

constexpr std::array<std::string_view, 5> kSdpTypeNames = {"Unspecified", "offer", "pranswer", "answer", "rollback"};

// Descriptions of syntax errors.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

// Raised inside the reader and turned into an OfferRequestError at the top. A data error
// gets its position only where the record that raised it ends, like the reader's own
// position at that moment.
struct Failure {
  bool syntax;
  std::string description;
  std::string path;
  std::optional<std::size_t> at;  // input index whose line and column are reported
};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A string as the "invalid type" description shows it: quoted, with escapes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string one_of_sdp_types() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kSdpTypeNames.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(kSdpTypeNames[i]) + "`";
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  OfferRequest offer_request() {
    OfferRequest request;
    read_struct(
        "struct OfferRequest",
        [&] {  // object form
          bool seen = false, first = true;
          while (auto key = next_key(first)) {
            if (*key == "sdp") {
              if (seen) throw data("duplicate field `sdp`");
              colon();
              Segment s(*this, *key);
              request.sdp = session_description();
              seen = true;
            } else {
              skip_member(*key);
            }
          }
          if (!seen) throw data("missing field `sdp`");
        },
        [&] {  // array form
          bool first = true;
          if (!next_element(first)) throw data("invalid length 0, expected struct OfferRequest with 1 element");
          Segment s(*this, 0);
          request.sdp = session_description();
        });
    return request;
  }

  std::size_t index() const { return index_; }

 private:
  // Path segment for the value being read; popped when the value has been read.
  class Segment {
   public:
    Segment(Reader& r, std::string_view key) : r_(r), size_(r.path_.size()) {
      if (!r.path_.empty()) r.path_ += '.';
      r.path_ += key;
    }
    Segment(Reader& r, std::size_t element) : r_(r), size_(r.path_.size()) {
      r.path_ += "[" + std::to_string(element) + "]";
    }
    ~Segment() { r_.path_.resize(size_); }

   private:
    Reader& r_;
    std::size_t size_;
  };

  RTCSessionDescription session_description() {
    RTCSessionDescription d;
    read_struct(
        "struct RTCSessionDescription",
        [&] {
          bool have_type = false, have_sdp = false, first = true;
          while (auto key = next_key(first)) {
            if (*key == "type") {
              if (have_type) throw data("duplicate field `type`");
              colon();
              Segment s(*this, *key);
              d.type = sdp_type();
              have_type = true;
            } else if (*key == "sdp") {
              if (have_sdp) throw data("duplicate field `sdp`");
              colon();
              Segment s(*this, *key);
              d.sdp = string_value();
              have_sdp = true;
            } else {
              skip_member(*key);
            }
          }
          if (!have_type) throw data("missing field `type`");
          if (!have_sdp) throw data("missing field `sdp`");
        },
        [&] {
          bool first = true;
          if (!next_element(first))
            throw data("invalid length 0, expected struct RTCSessionDescription with 2 elements");
          {
            Segment s(*this, 0);
            d.type = sdp_type();
          }
          if (!next_element(first))
            throw data("invalid length 1, expected struct RTCSessionDescription with 2 elements");
          Segment s(*this, 1);
          d.sdp = string_value();
        });
    return d;
  }

  // A record as an object or an array; `expected` names it in "invalid type" errors.
  template <class Object, class Array>
  void read_struct(std::string_view expected, Object object, Array array) {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofValue);
    char c = peek();
    if (c != '{' && c != '[') throw invalid_type(expected);
    ++index_;
    try {
      if (c == '{') {
        object();
        close_object();
      } else {
        array();
        close_array();
      }
    } catch (Failure& f) {
      if (!f.at) {
        // The record's end is still looked for before the error takes its position.
        skip_ws();
        if (!at_end() && peek() == (c == '{' ? '}' : ']')) ++index_;
        f.at = index_;
      }
      throw;
    }
  }

  void close_object() {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofObject);
    if (peek() == '}') {
      ++index_;
      return;
    }
    throw peek_syntax(peek() == ',' ? kTrailingComma : kTrailingCharacters);
  }

  void close_array() {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofList);
    char c = peek();
    if (c == ']') {
      ++index_;
      return;
    }
    if (c == ',') {
      ++index_;
      skip_ws();
      if (!at_end() && peek() == ']') throw peek_syntax(kTrailingComma);
    }
    throw peek_syntax(kTrailingCharacters);
  }

  // The next key of an object (the colon not yet read), or nothing at its end.
  std::optional<std::string> next_key(bool& first) {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofObject);
    char c = peek();
    if (c == '}') return std::nullopt;
    if (c == ',' && !first) {
      ++index_;
      skip_ws();
      if (at_end()) throw peek_syntax(kEofValue);
      c = peek();
    } else if (first) {
      first = false;
    } else {
      throw peek_syntax(kExpectedObjectCommaOrEnd);
    }
    if (c == '"') {
      ++index_;
      return string_body();
    }
    if (c == ',' || c == '}') throw peek_syntax(kTrailingComma);
    throw peek_syntax(kKeyMustBeString);
  }

  // True when the array has another element, positioned at its first byte.
  bool next_element(bool& first) {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofList);
    char c = peek();
    if (c == ']') return false;
    if (c == ',' && !first) {
      ++index_;
      skip_ws();
      if (at_end()) throw peek_syntax(kEofValue);
      c = peek();
    } else if (first) {
      first = false;
    } else {
      throw peek_syntax(kExpectedListCommaOrEnd);
    }
    if (c == ']') throw peek_syntax(kTrailingComma);
    return true;
  }

  void colon() {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofObject);
    if (peek() != ':') throw peek_syntax(kExpectedColon);
    ++index_;
  }

  void skip_member(std::string_view key) {
    colon();
    Segment s(*this, key);
    skip_value();
  }

  SdpType sdp_type() {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofValue);
    char c = peek();
    if (c == '"') return variant("variant identifier");
    if (c != '{') throw peek_syntax(kExpectedValue);
    ++index_;
    SdpType type = variant("variant identifier");
    colon();
    // The variant carries no value: only null fits.
    skip_ws();
    if (at_end()) throw peek_syntax(kEofValue);
    if (peek() == 'n') {
      ++index_;
      ident("ull");
    } else {
      throw invalid_type("unit");
    }
    skip_ws();
    if (at_end()) throw syntax(kEofObject);
    if (peek() != '}') throw syntax(kExpectedValue);
    ++index_;
    return type;
  }

  // A string naming one of the SdpType members.
  SdpType variant(std::string_view expected) {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofValue);
    if (peek() != '"') throw invalid_type(expected);
    ++index_;
    std::string name = string_body();
    for (std::size_t i = 0; i < kSdpTypeNames.size(); ++i)
      if (name == kSdpTypeNames[i]) return static_cast<SdpType>(i);
    Failure f = data("unknown variant `" + name + "`, expected " + one_of_sdp_types());
    f.at = index_;
    throw f;
  }

  std::string string_value() {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofValue);
    if (peek() != '"') throw invalid_type("a string");
    ++index_;
    return string_body();
  }

  // The rest of a string whose opening quote has been read: escapes undone, UTF-8 checked.
  std::string string_body() {
    std::string out;
    std::size_t start = index_;
    for (;;) {
      while (index_ < in_.size() && !special_in_string(in_[index_])) ++index_;
      if (at_end()) throw syntax(kEofString);
      char c = in_[index_];
      if (c == '"') {
        out.append(in_.substr(start, index_ - start));
        ++index_;
        if (!base::is_valid_utf8(out)) throw syntax(kInvalidCodePoint);
        return out;
      }
      if (c == '\\') {
        out.append(in_.substr(start, index_ - start));
        ++index_;
        escape(out);
        start = index_;
        continue;
      }
      ++index_;
      throw syntax(kControlCharacter);
    }
  }

  static bool special_in_string(char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  }

  void escape(std::string& out) {
    if (at_end()) throw syntax(kEofString);
    char c = in_[index_++];
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: throw syntax(kInvalidEscape);
    }
    std::uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) throw syntax(kLoneSurrogate);
    if (n >= 0xD800 && n <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (at_end()) throw syntax(kEofString);
        if (in_[index_++] != want) throw syntax(kUnexpectedEndOfHexEscape);
      }
      std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw syntax(kLoneSurrogate);
      n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, n);
  }

  std::uint32_t hex4() {
    if (in_.size() - index_ < 4) {
      index_ = in_.size();
      throw syntax(kEofString);
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[index_++];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) throw syntax(kInvalidEscape);
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
  }

  // The rest of a skipped string: escapes checked, content not.
  void skip_string_body() {
    for (;;) {
      while (index_ < in_.size() && !special_in_string(in_[index_])) ++index_;
      if (at_end()) throw syntax(kEofString);
      char c = in_[index_++];
      if (c == '"') return;
      if (c != '\\') throw syntax(kControlCharacter);
      if (at_end()) throw syntax(kEofString);
      switch (in_[index_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': hex4(); break;
        default: throw syntax(kInvalidEscape);
      }
    }
  }

  void ident(std::string_view rest) {
    for (char want : rest) {
      if (at_end()) throw syntax(kEofValue);
      if (in_[index_++] != want) throw syntax(kExpectedIdent);
    }
  }

  // A number: validated, and judged whole (and in range) or not.
  struct Number {
    std::string_view text;
    bool integer;
  };
  Number number() {
    std::size_t start = index_;
    bool integer = true;
    if (peek() == '-') ++index_;
    if (at_end() || !is_digit(peek())) {
      if (!at_end()) ++index_;
      throw syntax(kInvalidNumber);
    }
    if (in_[index_++] == '0') {
      if (!at_end() && is_digit(peek())) throw peek_syntax(kInvalidNumber);
    } else {
      while (!at_end() && is_digit(peek())) ++index_;
    }
    if (!at_end() && peek() == '.') {
      integer = false;
      ++index_;
      if (at_end() || !is_digit(peek())) throw peek_syntax(kInvalidNumber);
      while (!at_end() && is_digit(peek())) ++index_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++index_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++index_;
      if (at_end() || !is_digit(peek())) {
        if (!at_end()) ++index_;
        throw syntax(kInvalidNumber);
      }
      while (!at_end() && is_digit(peek())) ++index_;
    }
    return {in_.substr(start, index_ - start), integer};
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // "invalid type: <what was found>, expected <expected>", positioned after a scalar.
  Failure invalid_type(std::string_view expected) {
    std::string found;
    char c = peek();
    switch (c) {
      case 'n': ++index_; ident("ull"); found = "null"; break;
      case 't': ++index_; ident("rue"); found = "boolean `true`"; break;
      case 'f': ++index_; ident("alse"); found = "boolean `false`"; break;
      case '"': ++index_; found = "string " + quoted(string_body()); break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-' || is_digit(c)) {
          found = describe(number());
          break;
        }
        return peek_syntax(kExpectedValue);
    }
    Failure f = data("invalid type: " + found + ", expected " + std::string(expected));
    f.at = index_;
    return f;
  }

  std::string describe(const Number& n) {
    std::string text(n.text);
    if (n.integer) {
      if (text[0] == '-') {
        std::int64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return "integer `" + text + "`";
      } else {
        std::uint64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return "integer `" + text + "`";
      }
    }
    double d = std::strtod(text.c_str(), nullptr);
    if (d == HUGE_VAL || d == -HUGE_VAL) throw syntax(kNumberOutOfRange);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string shown(buf, r.ptr);
    if (shown.find_first_of(".eEn") == std::string::npos) shown += ".0";
    return "floating point `" + shown + "`";
  }

  // Skips one JSON value of any kind and depth, without recursion.
  void skip_value() {
    std::vector<char> open;  // enclosing '[' and '{'
    for (;;) {
      skip_ws();
      if (at_end()) throw peek_syntax(kEofValue);
      char c = peek();
      bool opened = false;
      switch (c) {
        case 'n': ++index_; ident("ull"); break;
        case 't': ++index_; ident("rue"); break;
        case 'f': ++index_; ident("alse"); break;
        case '"': ++index_; skip_string_body(); break;
        case '[': case '{':
          ++index_;
          open.push_back(c);
          opened = true;
          break;
        default:
          if (c == '-' || is_digit(c)) {
            number();
            break;
          }
          throw peek_syntax(kExpectedValue);
      }
      // After a value (or an opening bracket): close what ends here, then move to the next value.
      bool accept_comma = !opened;
      for (;;) {
        if (open.empty()) return;
        char frame = open.back();
        skip_ws();
        if (at_end()) throw peek_syntax(frame == '[' ? kEofList : kEofObject);
        char d = peek();
        if (accept_comma && d == ',') {
          ++index_;
          break;
        }
        if ((frame == '[' && d == ']') || (frame == '{' && d == '}')) {
          ++index_;
          open.pop_back();
          accept_comma = true;
          continue;
        }
        if (accept_comma) throw peek_syntax(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        break;
      }
      if (open.back() == '{') {
        skip_ws();
        if (at_end()) throw peek_syntax(kEofObject);
        if (peek() != '"') throw peek_syntax(kKeyMustBeString);
        ++index_;
        skip_string_body();
        colon();
      }
    }
  }

  void skip_ws() {
    while (index_ < in_.size()) {
      char c = in_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++index_;
    }
  }
  bool at_end() const { return index_ >= in_.size(); }
  char peek() const { return in_[index_]; }

  // A syntax error noticed at the current position, or at the byte looked at next.
  Failure syntax(std::string_view d) const { return {true, std::string(d), path_, index_}; }
  Failure peek_syntax(std::string_view d) const {
    return {true, std::string(d), path_, std::min(in_.size(), index_ + 1)};
  }
  Failure data(std::string d) const { return {false, std::move(d), path_, std::nullopt}; }

  std::string_view in_;
  std::size_t index_ = 0;
  std::string path_;
};

}  // namespace

std::string_view to_string(SdpType type) { return kSdpTypeNames[static_cast<std::size_t>(type)]; }

base::Result<OfferRequest, OfferRequestError> read_offer_request(std::string_view body) {
  Reader reader(body);
  try {
    return reader.offer_request();
  } catch (Failure& f) {
    std::size_t at = f.at.value_or(reader.index());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (body[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    std::string detail;
    if (!f.path.empty()) detail = f.path + ": ";
    detail += f.description + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return base::unexpected(OfferRequestError{f.syntax, std::move(detail)});
  }
}

}  // namespace engine
