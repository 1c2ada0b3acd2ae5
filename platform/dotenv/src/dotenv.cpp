#include "dotenv/dotenv.hpp"

#include <cstdint>
#include <cstdlib>

#include "base/small_file.hpp"
#include "base/utf8.hpp"

namespace platform::dotenv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

void skip_blanks(std::string_view& s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
}

// What may follow a quoted value: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
  skip_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

// nullopt: the line is not an assignment the reader accepts.
// An engaged optional holding nullopt: a blank or comment line.
std::optional<std::optional<Assignment>> parse_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  skip_blanks(line);
  if (line.empty() || line.front() == '#') return std::optional<Assignment>();
  if (line.substr(0, 6) == "export" && line.size() > 6 && is_blank(line[6])) {
    line.remove_prefix(6);
    skip_blanks(line);
  }
  if (line.empty() || !key_start(line.front())) return std::nullopt;
  size_t n = 1;
  while (n < line.size() && key_char(line[n])) ++n;
  Assignment a;
  a.key = std::string(line.substr(0, n));
  line.remove_prefix(n);
  skip_blanks(line);
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  size_t before = line.size();
  skip_blanks(line);
  if (line.size() != before && !line.empty() && line.front() == '#') return std::optional<Assignment>(std::move(a));

  if (!line.empty() && line.front() == '\'') {
    size_t close = line.find('\'', 1);
    if (close == std::string_view::npos || !only_comment_left(line.substr(close + 1))) return std::nullopt;
    a.value = std::string(line.substr(1, close - 1));
    return std::optional<Assignment>(std::move(a));
  }
  if (!line.empty() && line.front() == '"') {
    size_t i = 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
      char c = line[i];
      if (c != '\\' || i + 1 == line.size()) {
        a.value.push_back(c);
        continue;
      }
      char e = line[++i];
      switch (e) {
        case 'n': a.value.push_back('\n'); break;
        case 'r': a.value.push_back('\r'); break;
        case 't': a.value.push_back('\t'); break;
        case '"':
        case '\\':
        case '$': a.value.push_back(e); break;
        default: a.value.push_back('\\'); a.value.push_back(e);
      }
    }
    if (i >= line.size() || !only_comment_left(line.substr(i + 1))) return std::nullopt;
    return std::optional<Assignment>(std::move(a));
  }
  // Unquoted: a '#' after a blank starts a comment.
  size_t end = line.size();
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '#' && is_blank(line[i - 1])) {
      end = i;
      break;
    }
  }
  std::string_view value = line.substr(0, end);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  a.value = std::string(value);
  return std::optional<Assignment>(std::move(a));
}

base::Result<std::string, LoadError> read_file(const std::filesystem::path& file) {
  auto content = base::read_small_file(file, kMaxFileSize);
  if (content) return std::move(*content);
  using Kind = base::SmallFileError::Kind;
  const auto& error = content.error();
  const auto kind = error.kind == Kind::Open   ? LoadError::Kind::Open
                    : error.kind == Kind::Read ? LoadError::Kind::Read
                                               : LoadError::Kind::Refused;
  return base::unexpected(LoadError{kind, error.text});
}

}  // namespace

Parsed parse(std::string_view text) {
  Parsed out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto parsed = parse_line(line);
    if (!parsed) {
      out.bad_line = number;
      break;
    }
    if (*parsed) out.assignments.push_back(std::move(**parsed));
  }
  return out;
}

Environment::Environment()
    : Environment([](const std::string& key) -> std::optional<std::string> {
        // Nothing in this process calls setenv, so reading is safe from any thread.
        const char* v = std::getenv(key.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      }) {}

Environment::Environment(RealLookup real) : real_(std::move(real)) {}

Environment& Environment::process() {
  static Environment* env = new Environment();
  return *env;
}

std::optional<std::string> Environment::get(const std::string& key) const {
  auto real = real_(key);
  if (real && base::is_valid_utf8(*real)) return real;
  {
    std::lock_guard lock(mutex_);
    auto it = loaded_.find(key);
    if (it != loaded_.end()) return it->second;
  }
  return real;
}

bool Environment::set_if_unset(const std::string& key, std::string value) {
  auto real = real_(key);
  if (real && base::is_valid_utf8(*real)) return false;
  std::lock_guard lock(mutex_);
  return loaded_.emplace(key, std::move(value)).second;
}

base::Result<std::size_t, LoadError> load(const std::filesystem::path& file, Environment& env) {
  auto content = read_file(file);
  if (!content) return base::unexpected(std::move(content).error());
  Parsed parsed = parse(*content);
  for (auto& a : parsed.assignments) env.set_if_unset(a.key, std::move(a.value));
  if (parsed.bad_line) {
    return base::unexpected(LoadError{LoadError::Kind::Parse, "line " + std::to_string(*parsed.bad_line)});
  }
  return parsed.assignments.size();
}

}  // namespace platform::dotenv
