#pragma once
// The lexical parts of JSON (RFC 8259) that every reader here shares: white space, the
// string scanner with each caller's own checks and its own use of the content, \u escapes
// and surrogate pairs, the number grammar, and how error messages quote a text. The
// readers above them differ in what they report (a position and a description, or just
// "not this"), so a fault comes back with where it was seen and the caller words it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace base::json {

using Byte = unsigned char;

constexpr bool is_ws(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const Byte* skip_ws(const Byte* p, const Byte* end) {
  while (p != end && is_ws(*p)) ++p;
  return p;
}

constexpr bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

constexpr bool is_high_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }
constexpr bool is_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

enum class Fault {
  Eof,                       // the input ended inside the string
  ControlCharacter,          // a raw byte below 0x20 inside a string
  InvalidEscape,             // an unknown escape letter or a \u digit that is not hex
  LoneSurrogate,             // a \u surrogate that is not half of a pair
  UnexpectedEndOfHexEscape,  // a leading surrogate not followed by "\u"
  InvalidUtf8,               // raw bytes that are not UTF-8
  InvalidNumber,             // outside the number grammar
};

// Where a fault was seen: just after the byte that showed it, or the end of the input when
// it ran out (a string's InvalidUtf8: just after the closing quote).
struct Error {
  Fault fault;
  const Byte* at;
};

constexpr int hex_value(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p: the position after them, or nullptr.
[[gnu::always_inline]] inline const Byte* read_hex4(const Byte* p, const Byte* end, std::uint32_t& out, Error& error) {
  if (end - p < 4) {
    error = {Fault::Eof, end};
    return nullptr;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p[i]);
    if (h < 0) {
      error = {Fault::InvalidEscape, p + i + 1};
      return nullptr;
    }
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  out = v;
  return p + 4;
}

// What a \u escape of a surrogate may be. Paired: only the leading half of a pair followed
// at once by its trailing half, so that the text is Unicode. Loose: a pair is still joined,
// any other surrogate is handed on as it is.
enum class Surrogates { Paired, Loose };

// The escape whose letter is at p (just after the reverse solidus): its code point in `cp`
// and the position after it, or nullptr.
// Inlined: an escape is a few bytes, a call would cost as much as reading it.
template <Surrogates S>
[[gnu::always_inline]] inline const Byte* read_escape(const Byte* p, const Byte* end, std::uint32_t& cp, Error& error) {
  if (p == end) {
    error = {Fault::Eof, end};
    return nullptr;
  }
  switch (*p++) {
    case '"': cp = '"'; return p;
    case '\\': cp = '\\'; return p;
    case '/': cp = '/'; return p;
    case 'b': cp = '\b'; return p;
    case 'f': cp = '\f'; return p;
    case 'n': cp = '\n'; return p;
    case 'r': cp = '\r'; return p;
    case 't': cp = '\t'; return p;
    case 'u': break;
    default: error = {Fault::InvalidEscape, p}; return nullptr;
  }
  p = read_hex4(p, end, cp, error);
  if (!p) return nullptr;
  if constexpr (S == Surrogates::Loose) {
    std::uint32_t low;
    Error ignored;
    if (is_high_surrogate(cp) && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && read_hex4(p + 2, end, low, ignored) &&
        is_low_surrogate(low)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    }
    return p;
  } else {
    if (is_low_surrogate(cp)) {
      error = {Fault::LoneSurrogate, p};
      return nullptr;
    }
    if (!is_high_surrogate(cp)) return p;
    for (const Byte want : {Byte{'\\'}, Byte{'u'}}) {
      if (p == end) {
        error = {Fault::Eof, end};
        return nullptr;
      }
      if (*p++ != want) {
        error = {Fault::UnexpectedEndOfHexEscape, p};
        return nullptr;
      }
    }
    std::uint32_t low;
    p = read_hex4(p, end, low, error);
    if (!p) return nullptr;
    if (!is_low_surrogate(low)) {
      error = {Fault::LoneSurrogate, p};
      return nullptr;
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    return p;
  }
}

// How a string's raw bytes are held to UTF-8. Unchecked: not at all. Checked: the first
// malformed sequence is the fault. AtClose: the string's other faults come first, a
// malformed sequence is reported once its closing quote is read.
enum class Utf8 { Unchecked, Checked, AtClose };

namespace detail {

// True when none of the 8 bytes at p needs a closer look inside a string: no control byte,
// quotation mark or reverse solidus, and (with `high`) nothing outside ASCII.
template <bool high>
inline bool plain_block(const Byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (v - ones * 0x20) & ~v;
  const std::uint64_t q = v ^ (ones * '"');
  const std::uint64_t quote = (q - ones) & ~q;
  const std::uint64_t b = v ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b;
  return ((below_space | quote | backslash | (high ? v : 0)) & highs) == 0;
}

}  // namespace detail

// A sink for a string whose content is not wanted.
struct Discard {
  void plain(const Byte*, std::size_t) {}
  void escaped(std::uint32_t) {}
};

// A sink that appends the content with its escapes undone (UTF-8) to `text`.
struct AppendTo {
  std::string& text;
  void plain(const Byte* p, std::size_t n) { text.append(reinterpret_cast<const char*>(p), n); }
  void escaped(std::uint32_t cp) {
    Byte buf[4];
    plain(buf, encode_utf8(cp, buf));
  }
};

// Scans a string whose opening quote is just before p, through its closing quote: the
// position after that quote, or nullptr. The sink is handed the content in order:
// `plain(bytes, n)` for each run of bytes as they stand, `escaped(cp)` for each escape.
template <Surrogates S, Utf8 U, class Sink>
inline const Byte* scan_string(const Byte* p, const Byte* end, Sink& sink, Error& error) {
  const Byte* run = p;
  [[maybe_unused]] bool malformed = false;
  for (;;) {
    while (end - p >= 8 && detail::plain_block<U != Utf8::Unchecked>(p)) p += 8;
    if (p == end) {
      error = {Fault::Eof, end};
      return nullptr;
    }
    const Byte c = *p;
    if (c == '"') {
      sink.plain(run, static_cast<std::size_t>(p - run));
      if constexpr (U == Utf8::AtClose) {
        if (malformed) {
          error = {Fault::InvalidUtf8, p + 1};
          return nullptr;
        }
      }
      return p + 1;
    }
    if (c == '\\') {
      sink.plain(run, static_cast<std::size_t>(p - run));
      std::uint32_t cp;
      p = read_escape<S>(p + 1, end, cp, error);
      if (!p) return nullptr;
      sink.escaped(cp);
      run = p;
      continue;
    }
    if (c < 0x20) {
      error = {Fault::ControlCharacter, p + 1};
      return nullptr;
    }
    if (U == Utf8::Unchecked || c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) {
      if constexpr (U == Utf8::Checked) {
        error = {Fault::InvalidUtf8, p + 1};
        return nullptr;
      }
      malformed = true;
      ++p;
      continue;
    }
    p += n;
  }
}

// What a number holds, as far as its readers need it.
struct Number {
  bool negative = false;
  bool integer = true;          // no fraction and no exponent
  bool fits_u64 = true;         // the magnitude of the integer part fits 64 bits
  std::uint64_t magnitude = 0;  // of the integer part, when it fits
};

// A number by the grammar -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? starting at p:
// the position after it, or nullptr (InvalidNumber). Inlined: a packet's numbers are a few
// digits each, read three times a packet.
[[gnu::always_inline]] inline const Byte* scan_number(const Byte* p, const Byte* end, Number& n, Error& error) {
  auto fail = [&](const Byte* at) -> const Byte* {
    error = {Fault::InvalidNumber, at == end ? end : at + 1};
    return nullptr;
  };
  if (p != end && *p == '-') {
    n.negative = true;
    ++p;
  }
  if (p == end || !is_digit(*p)) return fail(p);
  if (*p == '0') {
    ++p;
    if (p != end && is_digit(*p)) return fail(p);
  } else {
    constexpr std::uint64_t limit = UINT64_MAX / 10;
    constexpr unsigned last = UINT64_MAX % 10;
    std::uint64_t v = 0;
    bool fits = true;
    while (p != end && is_digit(*p)) {
      const unsigned d = *p - '0';
      if (v > limit || (v == limit && d > last)) fits = false;
      v = v * 10 + d;
      ++p;
    }
    n.magnitude = v;
    n.fits_u64 = fits;
  }
  if (p != end && *p == '.') {
    n.integer = false;
    ++p;
    if (p == end || !is_digit(*p)) return fail(p);
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    n.integer = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return fail(p);
    while (p != end && is_digit(*p)) ++p;
  }
  return p;
}

// A text as the JSON reader's error messages show it ("invalid type: string ..."): in
// double quotes, with \" \\ \n \r \t \0 and \u{..} for the other control bytes and DEL.
inline std::string quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace base::json
