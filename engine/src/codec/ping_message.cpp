#include "engine/ping_message.hpp"

#include "base/json_lex.hpp"
#include "base/utf8.hpp"

#include <charconv>
#include <cstring>

namespace engine {
namespace {

using Byte = std::uint8_t;
namespace json = base::json;
using json::skip_ws;
using Surrogates = json::Surrogates;
using Utf8 = json::Utf8;

// The packet's faults need no description: every one of them means "not a packet".
template <Surrogates S, class Sink>
inline const Byte* scan_string(const Byte* p, const Byte* end, Sink& sink) {
  json::Error ignored;
  return json::scan_string<S, Utf8::Checked>(p, end, sink, ignored);
}

// Notes whether the string had any escape, to spare the writer undoing none.
struct NoteEscapes {
  bool escapes = false;
  void plain(const Byte*, std::size_t) {}
  void escaped(std::uint32_t) { escapes = true; }
};

// A JSON number written as a plain unsigned integer that fits 64 bits.
inline const Byte* read_u64(const Byte* p, const Byte* end, std::uint64_t& out) {
  json::Number n;
  json::Error ignored;
  p = json::scan_number(p, end, n, ignored);
  if (!p || n.negative || !n.integer || !n.fits_u64) return nullptr;
  out = n.magnitude;
  return p;
}

inline const Byte* skip_number(const Byte* p, const Byte* end) {
  json::Number n;
  json::Error ignored;
  return json::scan_number(p, end, n, ignored);
}

const Byte* skip_literal(const Byte* p, const Byte* end, const char* word, std::size_t n) {
  if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return nullptr;
  return p + n;
}

// A member name and its colon: p at the opening quote; answers the position after ':'.
const Byte* skip_name(const Byte* p, const Byte* end) {
  if (p == end || *p != '"') return nullptr;
  json::Discard content;
  p = scan_string<Surrogates::Loose>(p + 1, end, content);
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
        json::Discard content;
        p = scan_string<Surrogates::Loose>(p + 1, end, content);
        break;
      }
      case 't': p = skip_literal(p, end, "true", 4); break;
      case 'f': p = skip_literal(p, end, "false", 5); break;
      case 'n': p = skip_literal(p, end, "null", 4); break;
      default: p = (*p == '-' || (*p >= '0' && *p <= '9')) ? skip_number(p, end) : nullptr; break;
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
  auto is = [&](const char* name, std::size_t len) { return n == len && std::memcmp(s, name, len) == 0; };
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
    std::uint32_t c = *p++;
    if (c == '\\') {
      json::Error ignored;
      p = json::read_escape<Surrogates::Loose>(p, end, c, ignored);
      if (!p) return Field::Other;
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
  NoteEscapes content;
  p = scan_string<Surrogates::Paired>(start, end, content);
  if (!p) return nullptr;
  out = JsonStringView{{start, static_cast<std::size_t>(p - 1 - start)}, content.escapes};
  return p;
}

const Byte* parse_object(const Byte* p, const Byte* end, PingMessage& m) {
  unsigned seen = 0;
  p = skip_ws(p, end);
  if (p != end && *p == '}') return nullptr;  // no "seq"
  for (;;) {
    if (p == end || *p != '"') return nullptr;
    const Byte* name = p + 1;
    NoteEscapes content;
    p = scan_string<Surrogates::Loose>(name, end, content);
    if (!p) return nullptr;
    const std::size_t name_len = static_cast<std::size_t>(p - 1 - name);
    const Field field = content.escapes ? field_of_escaped(name, name_len) : field_of_plain(name, name_len);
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

// One code point as the reply writes it: the short escapes where JSON has them, \u00xx
// for the other control characters, everything else as UTF-8.
inline Byte* write_code_point(Byte* out, std::uint32_t cp) {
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
  return out + base::encode_utf8(cp, out);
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
    std::uint32_t cp;
    json::Error ignored;
    p = json::read_escape<Surrogates::Loose>(bs + 1, end, cp, ignored);
    if (!p) break;
    if (json::is_surrogate(cp)) cp = 0xFFFD;
    escaped(cp);
  }
}

}  // namespace

std::string JsonStringView::decode() const {
  std::string text;
  text.reserve(raw.size());
  walk_string(
      raw, [&](const Byte* s, std::size_t n) { text.append(reinterpret_cast<const char*>(s), n); },
      [&](std::uint32_t cp) {
        Byte buf[4];
        text.append(reinterpret_cast<const char*>(buf), base::encode_utf8(cp, buf));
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
          [&](std::uint32_t cp) { w = write_code_point(w, cp); });
    }
    *w++ = '"';
  }
  *w++ = '}';
  out.resize(static_cast<std::size_t>(w - out.data()));
}

}  // namespace engine
