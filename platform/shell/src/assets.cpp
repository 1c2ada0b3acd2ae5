/*
 * Stores files as Brotli streams and decodes them on demand, reports which script hashes apply to
 * a page, and parses semantic version strings. Assets::get looks a file up in tables_ by exact
 * path and decodes its stored bytes again on every call. script_hashes reads the global and
 * per-page hash lists of the same tables. parse_semver splits off build metadata, then the
 * prerelease, then three dot-separated numbers, and checks each part with the helpers in the
 * anonymous namespace.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <charconv>

#include "shell/context.hpp"

namespace platform::shell {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  // The buffer starts at the input size, at least 64 bytes, and doubles whenever the decoder runs
  // out of room: a 10-byte input decodes into 64 bytes, then 128, then 256.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stored.size(), 64));
  std::size_t in_left = stored.size();
  const std::uint8_t* in = stored.data();
  std::size_t written = 0;
  BrotliDecoderResult result;
  for (;;) {
    std::size_t out_left = out.size() - written;
    // Both pointers are rebuilt from out.data() each round because the resize below can move the
    // buffer.
    std::uint8_t* next_out = out.data() + written;
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
    written = static_cast<std::size_t>(next_out - out.data());
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // Success, an error, or a need for more input all end the loop. All input was passed at once,
    // so needing more means the stream is truncated, and that fails below.
    break;
  }
  BrotliDecoderDestroyInstance(state);
  // A whole stream, and nothing after it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  // Trims the doubled buffer down to the bytes actually decoded.
  out.resize(written);
  return out;
}

std::optional<std::vector<std::uint8_t>> Assets::get(std::string_view path) const {
  for (const auto& entry : tables_.files) {
    // The first entry with an equal path wins. A stored stream that fails to decode gives nullopt,
    // the same as a missing path.
    if (entry.path == path) return brotli_decode(entry.stored);
  }
  return std::nullopt;
}

std::vector<ScriptHash> Assets::script_hashes(std::string_view page) const {
  // Global hashes come first, then the hashes of every page entry whose path equals page, so
  // repeated entries for one page all add theirs.
  std::vector<ScriptHash> out(tables_.global_hashes.begin(), tables_.global_hashes.end());
  for (const auto& p : tables_.page_hashes) {
    if (p.path == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  // Rejects empty text and leading zeros, so "0" passes but "01" fails. from_chars accepts no sign
  // for this unsigned type and reports values beyond 64 bits as an error.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole part must be digits, so "1x" fails.
  return ec == std::errc() && end == text.data() + text.size();
}

bool identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // Empty parts fail, including those made by a trailing or doubled dot: for "a." the last part
  // starts at the end and is empty, and "a..b" fails on its middle part.
  while (start <= text.size()) {
    const auto dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
      if (c < '0' || c > '9') digits = false;
    }
    // Only all-digit parts are checked, so with the numeric rule "rc.01" fails but "rc.0a" passes.
    if (numeric_rule && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build is cut at the first '+' before the prerelease is looked for, so a dash in it stays
  // in the build: "1.2.3-rc.1+b-7" gives build "b-7" and pre "rc.1".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The prerelease begins at the first remaining '-', so later dashes belong to it.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto a = text.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = text.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // A fourth part stays inside the patch text ("3.4"), which parse_number rejects, so exactly
  // three numbers are accepted.
  if (!parse_number(text.substr(0, a), v.major) || !parse_number(text.substr(a + 1, b - a - 1), v.minor) ||
      !parse_number(text.substr(b + 1), v.patch))
    return std::nullopt;
  return v;
}

}  // namespace platform::shell
