/*
 * Decides whether a Content-Type names JSON and turns body and reader failures into answers.
 * is_json_media_type checks the bytes, then a token type before '/', then the subtype up to the
 * first ';', remembering the last '+' as the start of a suffix, and passes the rest to
 * valid_parameters; only then are type, subtype and suffix compared without letter case.
 */
#include "http/json_body.hpp"

#include <cctype>
#include <string>

namespace platform::http {
namespace {

// RFC 9110 tchar.
bool is_token(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Unequal lengths return at once; each byte is cast to unsigned char because tolower takes values
// representable as unsigned char.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Parameters after the media type's first ';' at `pos`: name "=" (token | quoted-string),
// separated by ';', spaces allowed before a name and after a quoted value.
bool valid_parameters(std::string_view s, std::size_t pos) {
  // Starts one past the ';': for "application/json; charset=utf-8" it skips the space, reads the
  // name charset up to '=', then the token value utf-8 to the end.
  std::size_t i = pos + 1;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t name_start = i;
    while (i < s.size() && s[i] != '=') {
      if (!is_token(static_cast<unsigned char>(s[i]))) return false;
      ++i;
    }
    // A name that runs to the end without '=' fails, and so does an empty one, as in ";=x".
    if (i == s.size() || i == name_start) return false;
    ++i;  // '='
    if (i < s.size() && s[i] == '"') {
      ++i;
      std::size_t value_start = i;
      while (i < s.size() && !(s[i] == '"' && i > value_start)) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c == 127) return false;
        ++i;
      }
      if (i == s.size()) return false;  // no closing quote
      ++i;
      while (i < s.size() && s[i] == ' ') ++i;
      if (i < s.size()) {
        if (s[i] != ';') return false;
        ++i;
      }
    } else {
      std::size_t value_start = i;
      // A token value runs up to the next ';', which is consumed before the next name.
      while (i < s.size() && s[i] != ';') {
        if (!is_token(static_cast<unsigned char>(s[i]))) return false;
        ++i;
      }
      if (i < s.size()) {
        if (i == value_start) return false;
        ++i;
      }
    }
  }
  return true;
}

}  // namespace

bool is_json_media_type(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Only visible ASCII, space and tab get past this; any other byte, such as part of a UTF-8
    // letter, rejects the whole value.
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  }
  std::size_t slash = 0;
  while (slash < s.size() && s[slash] != '/') {
    if (!is_token(static_cast<unsigned char>(s[slash]))) return false;
    ++slash;
  }
  // Rejects a value with nothing before the '/' or with no '/' at all.
  if (slash == 0 || slash == s.size()) return false;

  std::size_t start = slash + 1, i = start, plus = std::string_view::npos, end = s.size();
  for (; i < s.size(); ++i) {
    char c = s[i];
    // At the subtype's first position '+' and ';' are checked as ordinary characters: '+' is a
    // token character, while ';' is not and rejects. A later '+' overwrites `plus`, so "a+b+json"
    // has subtype "a+b" and suffix "json".
    if (c == '+' && i > start) {
      plus = i;
    } else if (c == ';' && i > start) {
      end = i;
      break;
    } else if (!is_token(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Parameters are checked before the names are compared, so a malformed parameter rejects even
  // application/json.
  if (end != s.size() && !valid_parameters(s, end)) return false;

  std::string_view type = s.substr(0, slash);
  // For "Application/Problem+JSON; q=1" the type is "Application", the subtype "Problem" and the
  // suffix "JSON", which the case-blind comparison accepts.
  std::string_view subtype = s.substr(start, (plus == std::string_view::npos ? end : plus) - start);
  std::string_view suffix = plus == std::string_view::npos ? std::string_view() : s.substr(plus + 1, end - plus - 1);
  return iequals(type, "application") && (iequals(subtype, "json") || iequals(suffix, "json"));
}

bool has_json_content_type(const Headers& headers) {
  auto it = headers.find(Field::content_type);
  return it != headers.end() && is_json_media_type(it->value());
}

Response missing_json_content_type() {
  return text(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}

Response body_rejection(const BodyError& error) {
  // TooLarge gives 413, TimedOut 408, and Io or any other kind 400.
  Status status = error.kind == BodyError::Kind::TooLarge   ? Status::payload_too_large
                  : error.kind == BodyError::Kind::TimedOut ? Status::request_timeout
                                                            : Status::bad_request;
  return text(status, "Failed to buffer the request body: " + error.text);
}

Response json_rejection(const JsonError& error) {
  if (error.kind == JsonError::Kind::Syntax)
    return text(Status::bad_request, "Failed to parse the request body as JSON: " + error.detail);
  return text(Status::unprocessable_entity,
              "Failed to deserialize the JSON body into the target type: " + error.detail);
}

}  // namespace platform::http
