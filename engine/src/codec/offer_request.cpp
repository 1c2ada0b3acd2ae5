/*
 * Reads an offer request body, a JSON record whose `sdp` member is a session description of `type`
 * and `sdp`, into an OfferRequest, or into an OfferRequestError carrying a path, a description and
 * a line and column. Reader walks the input once with a single index; each record may come as an
 * object or as an array of its fields in order, and keys it does not know are skipped whatever
 * their depth. Every error is thrown as a Failure, carrying the path Segment has built at that
 * moment, and read_offer_request turns it into text once. Syntax errors take their position when
 * raised; data errors take it where their record ends.
 */
#include "engine/offer_request.hpp"

#include "base/json_lex.hpp"
#include "base/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace engine {
namespace {

namespace json = base::json;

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
  // True for malformed JSON, false for well-formed JSON that does not fit the record; passed on as
  // OfferRequestError's first member.
  bool syntax;
  std::string description;
  // Copied from the reader when the Failure is made, so Segment's unwinding afterwards does not
  // shorten it.
  std::string path;
  std::optional<std::size_t> at;  // input index whose line and column are reported
};

// Lists every kSdpTypes text in table order, each in backquotes and joined by ", ", for the
// unknown-variant message.
std::string one_of_sdp_types() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kSdpTypes.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(kSdpTypes[i].text) + "`";
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // Nothing after the top-level record's closing bracket is read.
  OfferRequest offer_request() {
    OfferRequest request;
    read_struct("struct OfferRequest", {{"sdp", [&] { request.sdp = session_description(); }}});
    return request;
  }

  std::size_t index() const { return index_; }

 private:
  // Path segment for the value being read; popped when the value has been read.
  class Segment {
   public:
    // Joins the key with a dot unless it is the first segment, so the `type` member of `sdp` reads
    // sdp.type.
    Segment(Reader& r, std::string_view key) : r_(r), size_(r.path_.size()) {
      if (!r.path_.empty()) r.path_ += '.';
      r.path_ += key;
    }
    // An array element appends [n] with no dot, e.g. sdp[1] for the second field of an array-form
    // description.
    Segment(Reader& r, std::size_t element) : r_(r), size_(r.path_.size()) {
      r.path_ += "[" + std::to_string(element) + "]";
    }
    // Restores the earlier length, also while a Failure unwinds; that Failure has already taken
    // its own copy of the path.
    ~Segment() { r_.path_.resize(size_); }

   private:
    Reader& r_;
    std::size_t size_;
  };

  // The order of this table fixes the array form: type first, then sdp.
  RTCSessionDescription session_description() {
    RTCSessionDescription d;
    read_struct("struct RTCSessionDescription",
                {{"type", [&] { d.type = sdp_type(); }}, {"sdp", [&] { d.sdp = string_value(); }}});
    return d;
  }

  // One member of a record: its key in the object form, in order its place in the array form.
  struct Field {
    std::string_view key;
    std::function<void()> read;
  };

  // A record as an object (each field once, other keys skipped, missing fields reported
  // in table order) or an array of its fields in order; `name` names it in errors.
  void read_struct(std::string_view name, std::initializer_list<Field> fields) {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofValue);
    char c = peek();
    // A scalar where a record should be is reported as invalid type, and is consumed so the error
    // points past it.
    if (c != '{' && c != '[') throw invalid_type(name);
    ++index_;
    try {
      if (c == '{') {
        read_object(fields);
        close_object();
      } else {
        read_array(name, fields);
        close_array();
      }
    } catch (Failure& f) {
      // Only data errors arrive without a position; an inner record's error, already positioned,
      // passes the outer records unchanged. E.g. a missing field is thrown with the index on the
      // record's `}`, which is consumed here, so the error points just past it.
      if (!f.at) {
        // The record's end is still looked for before the error takes its position.
        skip_ws();
        if (!at_end() && peek() == (c == '{' ? '}' : ']')) ++index_;
        f.at = index_;
      }
      throw;
    }
  }

  void read_object(std::initializer_list<Field> fields) {
    // Per field in table order, whether it has been read; drives both the duplicate check and the
    // missing check.
    std::vector<bool> seen(fields.size());
    bool first = true;
    while (auto key = next_key(first)) {
      std::size_t i = 0;
      while (i < fields.size() && fields.begin()[i].key != *key) ++i;
      if (i == fields.size()) {
        skip_member(*key);
        continue;
      }
      // Thrown before the colon is read, so once read_struct positions it the error points past
      // the key's closing quote and any whitespace after it.
      if (seen[i]) throw data("duplicate field `" + *key + "`");
      colon();
      Segment s(*this, *key);
      fields.begin()[i].read();
      seen[i] = true;
    }
    // Only the first absent field in table order is reported.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i]) throw data("missing field `" + std::string(fields.begin()[i].key) + "`");
  }

  void read_array(std::string_view name, std::initializer_list<Field> fields) {
    bool first = true;
    std::size_t i = 0;
    for (const Field& field : fields) {
      // Too few elements: i is the count read so far, e.g. `[]` for a two-field record gives
      // invalid length 0, expected ... with 2 elements.
      if (!next_element(first))
        throw data("invalid length " + std::to_string(i) + ", expected " + std::string(name) + " with " +
                   std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
      Segment s(*this, i++);
      field.read();
    }
  }

  // Consumes the record's `}`; read_object returns normally only after next_key has stopped on it.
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
    // An extra element: after its comma a `]` is called a trailing comma and anything else
    // trailing characters, so three elements for a two-field record fail at the third.
    if (c == ',') {
      ++index_;
      skip_ws();
      if (!at_end() && peek() == ']') throw peek_syntax(kTrailingComma);
    }
    throw peek_syntax(kTrailingCharacters);
  }

  // The first byte of the next item of a list or an object, past its comma; nothing at
  // the end (`close` before any comma).
  std::optional<char> next_item(bool& first, char close, std::string_view eof, std::string_view comma_or_end) {
    skip_ws();
    if (at_end()) throw peek_syntax(eof);
    char c = peek();
    if (c == close) return std::nullopt;
    // A comma counts only between items; before the first item even a comma is returned as the
    // item's byte, left for the caller to reject.
    if (c == ',' && !first) {
      ++index_;
      skip_ws();
      if (at_end()) throw peek_syntax(kEofValue);
      c = peek();
    } else if (first) {
      first = false;
    } else {
      throw peek_syntax(comma_or_end);
    }
    return c;
  }

  // The next key of an object (the colon not yet read), or nothing at its end.
  std::optional<std::string> next_key(bool& first) {
    const auto c = next_item(first, '}', kEofObject, kExpectedObjectCommaOrEnd);
    if (!c) return std::nullopt;
    if (*c == '"') {
      ++index_;
      return string_body();
    }
    // After a comma, another comma or the closing brace is a trailing comma; any other byte that
    // is not a quote is a key that is not a string.
    if (*c == ',' || *c == '}') throw peek_syntax(kTrailingComma);
    throw peek_syntax(kKeyMustBeString);
  }

  // True when the array has another element, positioned at its first byte.
  bool next_element(bool& first) {
    const auto c = next_item(first, ']', kEofList, kExpectedListCommaOrEnd);
    if (!c) return false;
    // A `]` right after a comma is a trailing comma.
    if (*c == ']') throw peek_syntax(kTrailingComma);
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

  // Takes either a string naming the type or a one-member object whose key names it and whose
  // value is null.
  SdpType sdp_type() {
    skip_ws();
    if (at_end()) throw peek_syntax(kEofValue);
    char c = peek();
    if (c == '"') return variant("variant identifier");
    // Neither a string nor an object: a syntax error at this byte, not an invalid type.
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
      // Any other value is described, consumed and reported as invalid type, expected unit.
      throw invalid_type("unit");
    }
    skip_ws();
    // These two use syntax, not peek_syntax: the position is the current byte's own index, so the
    // column is one less than peek_syntax would give.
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
    // The match is by position in kSdpTypes, cast to SdpType, so the table's order must follow the
    // enumeration's.
    for (std::size_t i = 0; i < kSdpTypes.size(); ++i)
      if (name == kSdpTypes[i].text) return static_cast<SdpType>(i);
    Failure f = data("unknown variant `" + name + "`, expected " + one_of_sdp_types());
    // Positioned here, just past the unknown name's closing quote, so read_struct leaves the
    // position alone.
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
    std::string text;
    json::AppendTo out{text};
    // Surrogate escapes must pair, and the decoded bytes must be valid UTF-8, checked when the
    // closing quote is reached.
    scan_string<json::Surrogates::Paired, json::Utf8::AtClose>(out);
    return text;
  }

  // The rest of a skipped string: escapes checked, content not.
  void skip_string_body() {
    json::Discard content;
    // Lone surrogates pass and UTF-8 is not checked; the escapes still have to be well formed.
    scan_string<json::Surrogates::Loose, json::Utf8::Unchecked>(content);
  }

  template <json::Surrogates S, json::Utf8 U, class Sink>
  void scan_string(Sink& sink) {
    json::Error error;
    const json::Byte* p = json::scan_string<S, U>(here(), end(), sink, error);
    // On failure the lexer's error says where; fault moves the index there.
    if (!p) throw fault(error);
    // On success p points just past the closing quote.
    index_ = static_cast<std::size_t>(p - begin());
  }

  void ident(std::string_view rest) {
    for (char want : rest) {
      if (at_end()) throw syntax(kEofValue);
      // The index moves past the mismatched byte before the error is made, so the position falls
      // after that byte.
      if (in_[index_++] != want) throw syntax(kExpectedIdent);
    }
  }

  // A number: validated, and judged whole or not.
  struct Number {
    std::string_view text;
    bool integer;
  };
  Number number() {
    const std::size_t start = index_;
    json::Number n;
    json::Error error;
    const json::Byte* p = json::scan_number(here(), end(), n, error);
    if (!p) throw fault(error);
    index_ = static_cast<std::size_t>(p - begin());
    // text is the number as written; describe relies on it and on the integer flag.
    return {in_.substr(start, index_ - start), n.integer};
  }

  static bool is_digit(char c) { return json::is_digit(static_cast<json::Byte>(c)); }

  // "invalid type: <what was found>, expected <expected>", positioned after a scalar.
  Failure invalid_type(std::string_view expected) {
    std::string found;
    // Every caller has checked at_end first, since peek reads the byte unguarded.
    char c = peek();
    switch (c) {
      case 'n':
        ++index_;
        ident("ull");
        found = "null";
        break;
      case 't':
        ++index_;
        ident("rue");
        found = "boolean `true`";
        break;
      case 'f':
        ++index_;
        ident("alse");
        found = "boolean `false`";
        break;
      case '"':
        ++index_;
        found = "string " + json::quoted(string_body());
        break;
      // Brackets are not consumed: the position stays on the opening bracket.
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-' || is_digit(c)) {
          found = describe(number());
          break;
        }
        // A byte that starts no JSON value is a syntax error, not a type error.
        return peek_syntax(kExpectedValue);
    }
    Failure f = data("invalid type: " + found + ", expected " + std::string(expected));
    f.at = index_;
    return f;
  }

  std::string describe(const Number& n) {
    std::string text(n.text);
    // A whole number within int64 (when negative) or uint64 (otherwise) is shown exactly as
    // written, e.g. `-0` stays integer `-0`.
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
    // Everything else goes through strtod, including integers too large for uint64. A magnitude
    // beyond double, e.g. 1e400, is number out of range. Otherwise the shortest form is shown,
    // with .0 added when it has no point or exponent, so 1.0 becomes 1 and shows as floating point
    // `1.0`.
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
    // E.g. {"a":[1]}: `{` is pushed, key a and its colon are read, `[` is pushed, 1 is read, then
    // `]` and `}` close, the stack empties and the skip returns.
    for (;;) {
      skip_ws();
      if (at_end()) throw peek_syntax(kEofValue);
      char c = peek();
      // Marks an opening bracket just read: its frame may close at once but may not take a comma
      // yet.
      bool opened = false;
      switch (c) {
        case 'n':
          ++index_;
          ident("ull");
          break;
        case 't':
          ++index_;
          ident("rue");
          break;
        case 'f':
          ++index_;
          ident("alse");
          break;
        case '"':
          ++index_;
          skip_string_body();
          break;
        case '[':
        case '{':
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
        // A comma ends the current value; the loop breaks to read the next one, preceded by a key
        // in an object.
        if (accept_comma && d == ',') {
          ++index_;
          break;
        }
        // A matching close ends the frame and counts as a value of its parent, so the parent's
        // comma or close may follow.
        if ((frame == '[' && d == ']') || (frame == '{' && d == '}')) {
          ++index_;
          open.pop_back();
          accept_comma = true;
          continue;
        }
        // After a value only a comma or the matching close may follow.
        if (accept_comma) throw peek_syntax(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        // Just opened and still open: break to read its first member.
        break;
      }
      // In an object each member starts with a string key and a colon; the key's text is neither
      // kept nor checked for duplicates.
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

  // Only space, newline, tab and carriage return count as whitespace.
  void skip_ws() {
    while (index_ < in_.size()) {
      char c = in_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++index_;
    }
  }
  bool at_end() const { return index_ >= in_.size(); }
  char peek() const { return in_[index_]; }
  const json::Byte* begin() const { return reinterpret_cast<const json::Byte*>(in_.data()); }
  const json::Byte* here() const { return begin() + index_; }
  const json::Byte* end() const { return begin() + in_.size(); }

  // A syntax error noticed at the current position, or at the byte looked at next.
  Failure syntax(std::string_view d) const { return {true, std::string(d), path_, index_}; }
  // Points one byte further, capped at the input's size, so the column names the byte looked at;
  // at the end the position stays at the input's length.
  Failure peek_syntax(std::string_view d) const {
    return {true, std::string(d), path_, std::min(in_.size(), index_ + 1)};
  }
  // No position yet: read_struct gives it one where the record ends.
  Failure data(std::string d) const { return {false, std::move(d), path_, std::nullopt}; }

  // A fault of the lexer, positioned where it says.
  Failure fault(const json::Error& error) {
    // Moves the index to the lexer's error pointer, so both this report and any later position use
    // it.
    index_ = static_cast<std::size_t>(error.at - begin());
    return syntax(description(error.fault));
  }
  static std::string_view description(json::Fault fault) {
    switch (fault) {
      case json::Fault::Eof: return kEofString;
      case json::Fault::ControlCharacter: return kControlCharacter;
      case json::Fault::InvalidEscape: return kInvalidEscape;
      case json::Fault::LoneSurrogate: return kLoneSurrogate;
      case json::Fault::UnexpectedEndOfHexEscape: return kUnexpectedEndOfHexEscape;
      case json::Fault::InvalidUtf8: return kInvalidCodePoint;
      case json::Fault::InvalidNumber: return kInvalidNumber;
    }
    // Reached only for a fault value outside the cases above.
    return kInvalidNumber;
  }

  std::string_view in_;
  std::size_t index_ = 0;
  std::string path_;
};

}  // namespace

// Indexes kSdpTypes by the enumeration's value; variant matches names against the same table.
std::string_view to_string(SdpType type) { return kSdpTypes[static_cast<std::size_t>(type)].text; }

base::Result<OfferRequest, OfferRequestError> read_offer_request(std::string_view body) {
  Reader reader(body);
  try {
    return reader.offer_request();
  } catch (Failure& f) {
    // Without a position, the reader's index at that moment is used.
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
    // A non-empty path prefixes the message, e.g. sdp.type: followed by the description.
    if (!f.path.empty()) detail = f.path + ": ";
    detail += f.description + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return base::unexpected(OfferRequestError{f.syntax, std::move(detail)});
  }
}

}  // namespace engine
