#include "engine/ping_message.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cstring>

namespace engine {
namespace {

using Byte = std::uint8_t;

inline bool is_ws(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const Byte* skip_ws(const Byte* p, const Byte* end) {
  while (p != end && is_ws(*p)) ++p;
  return p;
}

inline int hex_value(Byte c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p; false when there are fewer or one is not a hex digit.
inline bool read_hex4(const Byte* p, const Byte* end, unsigned& out) {
  if (end - p < 4) return false;
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<unsigned>(h);
  }
  out = v;
  return true;
}

inline bool is_high_surrogate(unsigned cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
inline bool is_low_surrogate(unsigned cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

inline bool is_cont(Byte c) { return (c & 0xC0) == 0x80; }

// One multi-byte UTF-8 sequence starting at p (whose first byte is >= 0x80); the end of
// the sequence, or nullptr when it is malformed, overlong, a surrogate or past U+10FFFF.
inline const Byte* skip_utf8(const Byte* p, const Byte* end) {
  const std::size_t n = base::utf8_sequence_length(p, end);
  return n > 1 ? p + n : nullptr;
}

// True when none of the 8 bytes needs a closer look inside a string: no control byte,
// no quotation mark, no reverse solidus, nothing outside ASCII.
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
  return ((below_space | quote | backslash | v) & highs) == 0;
}

// Scans a string whose opening quote is just before p; answers the position after its
// closing quote, or nullptr. With `Pairs`, a \u escape of a UTF-16 surrogate must be the
// first half of a pair followed by its second half, so that the text is valid UTF-8.
template <bool Pairs>
const Byte* scan_string(const Byte* p, const Byte* end, bool& escapes) {
  for (;;) {
    while (end - p >= 8 && plain_block(p)) p += 8;
    if (p == end) return nullptr;
    const Byte c = *p;
    if (c == '"') return p + 1;
    if (c < 0x20) return nullptr;
    if (c == '\\') {
      escapes = true;
      if (++p == end) return nullptr;
      switch (*p) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p;
          break;
        case 'u': {
          unsigned cp;
          if (!read_hex4(p + 1, end, cp)) return nullptr;
          p += 5;
          if constexpr (Pairs) {
            if (is_high_surrogate(cp)) {
              unsigned low;
              if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, low) ||
                  !is_low_surrogate(low))
                return nullptr;
              p += 6;
            } else if (is_low_surrogate(cp)) {
              return nullptr;
            }
          }
          break;
        }
        default:
          return nullptr;
      }
      continue;
    }
    if (c < 0x80) {
      ++p;
      continue;
    }
    p = skip_utf8(p, end);
    if (!p) return nullptr;
  }
}

// A JSON number written as a plain unsigned integer that fits 64 bits.
const Byte* read_u64(const Byte* p, const Byte* end, std::uint64_t& out) {
  if (p == end || *p < '0' || *p > '9') return nullptr;
  std::uint64_t v = 0;
  if (*p == '0') {
    ++p;
  } else {
    constexpr std::uint64_t limit = UINT64_MAX / 10;
    constexpr unsigned last = UINT64_MAX % 10;
    while (p != end && *p >= '0' && *p <= '9') {
      const unsigned d = *p - '0';
      if (v > limit || (v == limit && d > last)) return nullptr;
      v = v * 10 + d;
      ++p;
    }
  }
  // A fraction or an exponent (5.0, 1e3) is not an integer here; a digit after a
  // leading zero is left for the caller, where it is a syntax error.
  if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return nullptr;
  out = v;
  return p;
}

const Byte* skip_digits(const Byte* p, const Byte* end) {
  const Byte* start = p;
  while (p != end && *p >= '0' && *p <= '9') ++p;
  return p == start ? nullptr : p;
}

// Any JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
const Byte* skip_number(const Byte* p, const Byte* end) {
  if (p != end && *p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    p = skip_digits(p, end);
    if (!p) return nullptr;
  }
  if (p != end && *p == '.') {
    p = skip_digits(p + 1, end);
    if (!p) return nullptr;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    p = skip_digits(p, end);
  }
  return p;
}

const Byte* skip_literal(const Byte* p, const Byte* end, const char* word, std::size_t n) {
  if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
  return p + n;
}

// A member name and its colon: p at the opening quote; answers the position after ':'.
const Byte* skip_name(const Byte* p, const Byte* end) {
  if (p == end || *p != '"') return nullptr;
  bool escapes = false;
  p = scan_string<false>(p + 1, end, escapes);
  if (!p) return nullptr;
  p = skip_ws(p, end);
  if (p == end || *p != ':') return nullptr;
  return p + 1;
}

// Open containers of a skipped value, one bit each (1 = object). The first 256 levels
// live inline; deeper nesting grows on the heap, so depth has no limit but memory.
class BracketStack {
 public:
  bool empty() const { return depth_ == 0; }
  void push(bool object) {
    const std::size_t word = depth_ >> 6;
    std::uint64_t& w = word < kInline ? inline_[word] : heap_word(word - kInline);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ & 63);
    w = object ? (w | bit) : (w & ~bit);
    ++depth_;
  }
  void pop() { --depth_; }
  bool top_is_object() const {
    const std::size_t i = depth_ - 1;
    const std::size_t word = i >> 6;
    const std::uint64_t w = word < kInline ? inline_[word] : heap_[word - kInline];
    return (w >> (i & 63)) & 1;
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::uint64_t& heap_word(std::size_t i) {
    if (i >= heap_.size()) heap_.resize(i + 1);
    return heap_[i];
  }
  std::uint64_t inline_[kInline] = {};
  std::vector<std::uint64_t> heap_;
  std::size_t depth_ = 0;
};

// Skips one well-formed JSON value of any depth without recursion.
const Byte* skip_value(const Byte* p, const Byte* end) {
  BracketStack stack;
  for (;;) {
    // A value starts here.
    p = skip_ws(p, end);
    if (p == end) return nullptr;
    bool opened = false;
    switch (*p) {
      case '{':
        p = skip_ws(p + 1, end);
        if (p != end && *p == '}') {
          ++p;
        } else {
          stack.push(true);
          p = skip_name(p, end);
          opened = true;
        }
        break;
      case '[':
        p = skip_ws(p + 1, end);
        if (p != end && *p == ']') {
          ++p;
        } else {
          stack.push(false);
          opened = true;
        }
        break;
      case '"': {
        bool escapes = false;
        p = scan_string<false>(p + 1, end, escapes);
        break;
      }
      case 't': p = skip_literal(p, end, "true", 4); break;
      case 'f': p = skip_literal(p, end, "false", 5); break;
      case 'n': p = skip_literal(p, end, "null", 4); break;
      default:
        p = (*p == '-' || (*p >= '0' && *p <= '9')) ? skip_number(p, end) : nullptr;
        break;
    }
    if (!p) return nullptr;
    if (opened) continue;

    // A value ended: close containers until one wants another element.
    for (;;) {
      if (stack.empty()) return p;
      p = skip_ws(p, end);
      if (p == end) return nullptr;
      const bool object = stack.top_is_object();
      if (*p == ',') {
        p = object ? skip_name(skip_ws(p + 1, end), end) : p + 1;
        if (!p) return nullptr;
        break;
      }
      if (*p == (object ? '}' : ']')) {
        ++p;
        stack.pop();
        continue;
      }
      return nullptr;
    }
  }
}

enum class Field { Seq, Timestamp, SRx, Data, Other };

Field field_of_plain(const Byte* s, std::size_t n) {
  auto is = [&](const char* name, std::size_t len) {
    return n == len && std::memcmp(s, name, len) == 0;
  };
  if (is("seq", 3)) return Field::Seq;
  if (is("timestamp", 9)) return Field::Timestamp;
  if (is("s_rx", 4)) return Field::SRx;
  if (is("data", 4)) return Field::Data;
  return Field::Other;
}

// A name written with escapes, already checked well formed: undo the escapes as far as
// it can still be one of the four ASCII names.
Field field_of_escaped(const Byte* s, std::size_t n) {
  char buf[9];
  std::size_t len = 0;
  const Byte* p = s;
  const Byte* end = s + n;
  while (p != end) {
    unsigned c = *p++;
    if (c == '\\') {
      const Byte e = *p++;
      switch (e) {
        case 'u': read_hex4(p, end, c); p += 4; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        default: c = e; break;
      }
    }
    if (c >= 0x80 || len == sizeof buf) return Field::Other;
    buf[len++] = static_cast<char>(c);
  }
  return field_of_plain(reinterpret_cast<const Byte*>(buf), len);
}

// A "data" value at p: a string (kept as a view) or null (no data).
const Byte* read_data(const Byte* p, const Byte* end, std::optional<JsonStringView>& out) {
  if (p == end) return nullptr;
  if (*p == 'n') {
    out.reset();
    return skip_literal(p, end, "null", 4);
  }
  if (*p != '"') return nullptr;
  const Byte* start = p + 1;
  bool escapes = false;
  p = scan_string<true>(start, end, escapes);
  if (!p) return nullptr;
  out = JsonStringView{{start, static_cast<std::size_t>(p - 1 - start)}, escapes};
  return p;
}

const Byte* parse_object(const Byte* p, const Byte* end, PingMessage& m) {
  unsigned seen = 0;
  p = skip_ws(p, end);
  if (p != end && *p == '}') return nullptr;  // no "seq"
  for (;;) {
    if (p == end || *p != '"') return nullptr;
    const Byte* name = p + 1;
    bool escapes = false;
    p = scan_string<false>(name, end, escapes);
    if (!p) return nullptr;
    const std::size_t name_len = static_cast<std::size_t>(p - 1 - name);
    const Field field = escapes ? field_of_escaped(name, name_len) : field_of_plain(name, name_len);
    p = skip_ws(p, end);
    if (p == end || *p != ':') return nullptr;
    p = skip_ws(p + 1, end);

    if (field != Field::Other) {
      const unsigned bit = 1u << static_cast<unsigned>(field);
      if (seen & bit) return nullptr;
      seen |= bit;
    }
    switch (field) {
      case Field::Seq: p = read_u64(p, end, m.seq); break;
      case Field::Timestamp: p = read_u64(p, end, m.timestamp); break;
      case Field::SRx: p = read_u64(p, end, m.s_rx); break;
      case Field::Data: p = read_data(p, end, m.data); break;
      case Field::Other: p = skip_value(p, end); break;
    }
    if (!p) return nullptr;

    p = skip_ws(p, end);
    if (p == end) return nullptr;
    if (*p == '}') {
      ++p;
      break;
    }
    if (*p != ',') return nullptr;
    p = skip_ws(p + 1, end);
  }
  constexpr unsigned required = (1u << static_cast<unsigned>(Field::Seq)) |
                                (1u << static_cast<unsigned>(Field::Timestamp));
  return (seen & required) == required ? p : nullptr;
}

const Byte* parse_array(const Byte* p, const Byte* end, PingMessage& m) {
  for (int index = 0;; ++index) {
    p = skip_ws(p, end);
    switch (index) {
      case 0: p = read_u64(p, end, m.seq); break;
      case 1: p = read_u64(p, end, m.timestamp); break;
      case 2: p = read_u64(p, end, m.s_rx); break;
      case 3: p = read_data(p, end, m.data); break;
      default: return nullptr;  // a fifth element
    }
    if (!p) return nullptr;
    p = skip_ws(p, end);
    if (p == end) return nullptr;
    if (*p == ']') return index >= 1 ? p + 1 : nullptr;
    if (*p != ',') return nullptr;
    ++p;
  }
}

inline Byte* write_raw(Byte* out, const char* s, std::size_t n) {
  std::memcpy(out, s, n);
  return out + n;
}

inline Byte* write_u64(Byte* out, std::uint64_t v) {
  auto r = std::to_chars(reinterpret_cast<char*>(out), reinterpret_cast<char*>(out) + 20, v);
  return reinterpret_cast<Byte*>(r.ptr);
}

inline Byte* write_utf8(Byte* out, unsigned cp) {
  if (cp < 0x80) {
    *out++ = static_cast<Byte>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<Byte>(0xC0 | (cp >> 6));
    *out++ = static_cast<Byte>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<Byte>(0xE0 | (cp >> 12));
    *out++ = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<Byte>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<Byte>(0xF0 | (cp >> 18));
    *out++ = static_cast<Byte>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<Byte>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<Byte>(0x80 | (cp & 0x3F));
  }
  return out;
}

// One code point as the reply writes it: the short escapes where JSON has them, \u00xx
// for the other control characters, everything else as UTF-8.
inline Byte* write_code_point(Byte* out, unsigned cp) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (cp) {
    case '"': return write_raw(out, "\\\"", 2);
    case '\\': return write_raw(out, "\\\\", 2);
    case '\b': return write_raw(out, "\\b", 2);
    case '\t': return write_raw(out, "\\t", 2);
    case '\n': return write_raw(out, "\\n", 2);
    case '\f': return write_raw(out, "\\f", 2);
    case '\r': return write_raw(out, "\\r", 2);
    default: break;
  }
  if (cp < 0x20) {
    out = write_raw(out, "\\u00", 4);
    *out++ = static_cast<Byte>(hex[cp >> 4]);
    *out++ = static_cast<Byte>(hex[cp & 0xF]);
    return out;
  }
  return write_utf8(out, cp);
}

// Walks a checked string's raw content, handing each escape's code point to `escaped`
// and each run of plain bytes to `plain`. A lone surrogate (never in a checked "data")
// comes out as U+FFFD.
template <class Plain, class Escaped>
void walk_string(std::span<const Byte> raw, Plain plain, Escaped escaped) {
  const Byte* p = raw.data();
  const Byte* end = p + raw.size();
  while (p != end) {
    const Byte* bs = static_cast<const Byte*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (!bs) bs = end;
    if (bs != p) plain(p, static_cast<std::size_t>(bs - p));
    if (bs == end) break;
    p = bs + 1;
    unsigned cp = 0;
    switch (*p++) {
      case 'b': cp = '\b'; break;
      case 'f': cp = '\f'; break;
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case 'u': {
        read_hex4(p, end, cp);
        p += 4;
        unsigned low;
        if (is_high_surrogate(cp) && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
            read_hex4(p + 2, end, low) && is_low_surrogate(low)) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        } else if (is_high_surrogate(cp) || is_low_surrogate(cp)) {
          cp = 0xFFFD;
        }
        break;
      }
      default: cp = p[-1]; break;  // " \ /
    }
    escaped(cp);
  }
}

}  // namespace

std::string JsonStringView::decode() const {
  std::string text;
  text.reserve(raw.size());
  walk_string(
      raw, [&](const Byte* s, std::size_t n) { text.append(reinterpret_cast<const char*>(s), n); },
      [&](unsigned cp) {
        Byte buf[4];
        Byte* e = write_utf8(buf, cp);
        text.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(e - buf));
      });
  return text;
}

std::optional<PingMessage> parse_ping_message(std::span<const std::uint8_t> payload) {
  const Byte* p = payload.data();
  const Byte* end = p + payload.size();
  PingMessage m;
  p = skip_ws(p, end);
  if (p == end) return std::nullopt;
  if (*p == '{') {
    p = parse_object(p + 1, end, m);
  } else if (*p == '[') {
    p = parse_array(p + 1, end, m);
  } else {
    return std::nullopt;
  }
  if (!p || skip_ws(p, end) != end) return std::nullopt;
  return m;
}

void write_ping_reply(const PingMessage& message, std::vector<std::uint8_t>& out) {
  // Undoing escapes never lengthens a string (each escape is at least as long as what
  // the reply writes for it), so the raw length bounds the written data.
  constexpr std::size_t fixed = sizeof("{\"seq\":,\"timestamp\":,\"s_rx\":,\"data\":\"\"}") - 1;
  const std::size_t data_size = message.data ? message.data->raw.size() : 0;
  out.resize(fixed + 3 * 20 + data_size);
  Byte* w = out.data();
  w = write_raw(w, "{\"seq\":", 7);
  w = write_u64(w, message.seq);
  w = write_raw(w, ",\"timestamp\":", 13);
  w = write_u64(w, message.timestamp);
  w = write_raw(w, ",\"s_rx\":", 8);
  w = write_u64(w, message.s_rx);
  if (message.data) {
    w = write_raw(w, ",\"data\":\"", 9);
    const auto raw = message.data->raw;
    if (!message.data->has_escapes) {
      // Checked raw text holds no quotation mark, reverse solidus or control byte.
      if (!raw.empty()) std::memcpy(w, raw.data(), raw.size());
      w += raw.size();
    } else {
      walk_string(
          raw,
          [&](const Byte* s, std::size_t n) {
            std::memcpy(w, s, n);
            w += n;
          },
          [&](unsigned cp) { w = write_code_point(w, cp); });
    }
    *w++ = '"';
  }
  *w++ = '}';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

}  // namespace engine
