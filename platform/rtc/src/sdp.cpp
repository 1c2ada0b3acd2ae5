/*
 * Parses a remote SDP offer into an Offer and writes the matching answer. parse_offer reads the
 * text line by line. It collects ICE, fingerprint and setup attributes at session level and per m=
 * section, then picks the single data-channel section in either the current or the older sctpmap
 * form. It validates that section's values, using media-level attributes over session-level ones,
 * filters its candidates and records whether it is bundled. write_answer then describes only that
 * section with the local parameters and rejects every other section with port 0, so the answer
 * lists sections in the offer's order.
 */
#include "sdp.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

namespace platform::rtc::sdp {
namespace {

using base::unexpected;

// Lowercases byte by byte through unsigned char, so bytes above 0x7F reach std::tolower as valid
// values. The fingerprint algorithm goes through this so "SHA-256" matches the hash table below.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs, and only at the ends; it is applied to attribute values after the
// colon.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only a space separates words, and runs of spaces collapse: "a  b " gives {"a", "b"}. Tabs never
// reach here because parse_offer rejects them.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// The whole string must be the number. "5000x" fails on the end check, "70000" as uint16 fails as
// out of range, and "-1" and "+1" fail because from_chars accepts no sign for an unsigned type.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// ice-char = ALPHA / DIGIT / "+" / "/" (RFC 8839); lengths as the RFC bounds them.
bool valid_ice_text(std::string_view s, std::size_t min_len) {
  // The callers pass 4 for a ufrag and 22 for a pwd; both are capped at 256 characters.
  if (s.size() < min_len || s.size() > 256) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

std::optional<Fingerprint> parse_fingerprint(std::string_view value) {
  auto words = split_words(value);
  if (words.size() != 2) return std::nullopt;
  Fingerprint fp{lower(words[0]), {}};
  std::string_view hex = words[1];
  // "AB:CD:..." : 2 digits, then ":" and 2 digits per further byte
  if (hex.size() < 2 || (hex.size() + 1) % 3 != 0) return std::nullopt;
  // For "AB:CD" the size is 5 and (5+1)%3 is 0. At i=0 the colon at index 2 is checked and "AB"
  // gives 0xAB. At i=3, i+2 equals the size, so no colon is expected and "CD" gives 0xCD. A pair
  // such as "A:" fails because from_chars stops before the two characters.
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    if (i + 2 < hex.size() && hex[i + 2] != ':') return std::nullopt;
    unsigned byte = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    if (ec != std::errc{} || end != hex.data() + i + 2) return std::nullopt;
    fp.digest.push_back(static_cast<std::uint8_t>(byte));
  }
  return fp;
}

// Attributes that may sit at session or media level; media level wins.
struct TransportAttrs {
  // Each field stays empty until its attribute is seen; a later duplicate overwrites an earlier
  // one.
  std::optional<std::string> ufrag, pwd, setup;
  std::optional<std::string> fingerprint;
};

// Holds one m= section's raw text until the data section is chosen; port is the m= line's port
// field, kept as text.
struct RawSection {
  Section section;
  std::string port;
  TransportAttrs attrs;
  std::optional<std::string> sctp_port, max_message_size;
  std::vector<std::string> sctpmaps;  // the older form's a=sctpmap values
  std::vector<std::string> candidates;
};

// A candidate's connection address (its fifth field) that no peer can send from or be
// reached at: unspecified, multicast or the broadcast address. Names pass (mDNS, left to
// ICE).
bool unusable_candidate(std::string_view candidate) {
  auto words = split_words(candidate);
  if (words.size() < 5) return false;  // left to ICE, which skips what it cannot read
  const std::string address(words[4]);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    return a == 0 || (a >> 28) == 0xE || a == 0xFFFFFFFF;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    static const in6_addr unspecified{};
    // The all-zero address or a first byte of 0xFF (the ff00::/8 range).
    return std::memcmp(&v6, &unspecified, sizeof v6) == 0 || v6.s6_addr[0] == 0xFF;
  }
  return false;
}

enum class DataForm { None, Current, Sctpmap };

// "UDP/DTLS/SCTP webrtc-datachannel" with a=sctp-port, or the older "DTLS/SCTP <port>"
// with a=sctpmap (aiortc, older libwebrtc).
DataForm data_form(const RawSection& s) {
  const auto& sec = s.section;
  // A port of "0" is the offer's own rejection of the section; the check compares the text, not a
  // number.
  if (sec.kind != "application" || s.port == "0") return DataForm::None;
  if ((sec.proto == "UDP/DTLS/SCTP" || sec.proto == "TCP/DTLS/SCTP") && sec.formats == "webrtc-datachannel") {
    return DataForm::Current;
  }
  if (sec.proto == "DTLS/SCTP") return DataForm::Sctpmap;
  return DataForm::None;
}

}  // namespace

base::Result<Offer, std::string> parse_offer(std::string_view text) {
  // Text holding only whitespace is reported as empty rather than as malformed.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return unexpected("offer is empty");

  TransportAttrs session;
  std::vector<RawSection> sections;
  std::vector<std::vector<std::string>> bundles;
  bool version_seen = false;
  std::size_t line_no = 0;

  // Lines end at LF; one trailing CR is removed, so both CRLF and bare LF offers are read.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Nothing of a line is copied into the answer unchecked: control bytes (a lone CR, NUL,
    // ESC, ...) make the line malformed. A tab is a control byte too; SDP has no use for it.
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      return unexpected("offer is not SDP: line " + std::to_string(line_no) + " holds a control character");
    }
    if (line.empty()) continue;
    // Every non-empty line must be a lowercase type letter followed by '='.
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
      return unexpected("offer is not SDP: line " + std::to_string(line_no) + " is malformed");
    }
    char type = line[0];
    std::string_view value = line.substr(2);

    // Empty lines were skipped above, so this demands that the first non-empty line is v=0; once
    // seen, later lines bypass the check.
    if (line_no == 1 || !version_seen) {
      if (type != 'v' || value != "0") return unexpected("offer is not SDP: it does not start with v=0");
      version_seen = true;
      continue;
    }

    // Formats after the protocol are rejoined with single spaces; the sctpmap path later parses
    // them as one port number.
    if (type == 'm') {
      auto words = split_words(value);
      if (words.size() < 3) return unexpected("offer has a malformed m= line (line " + std::to_string(line_no) + ")");
      RawSection raw;
      raw.section.kind = std::string(words[0]);
      raw.port = std::string(words[1]);
      raw.section.proto = std::string(words[2]);
      for (std::size_t i = 3; i < words.size(); ++i) {
        if (!raw.section.formats.empty()) raw.section.formats += ' ';
        raw.section.formats += words[i];
      }
      sections.push_back(std::move(raw));
      continue;
    }
    // Other line types (o=, s=, c=, t= and the like) are accepted and ignored.
    if (type != 'a') continue;

    // An attribute without a colon keeps the whole value as its name and an empty value.
    std::string_view name = value, attr;
    if (auto colon = value.find(':'); colon != std::string_view::npos) {
      name = value.substr(0, colon);
      attr = trim(value.substr(colon + 1));
    }
    // Attributes before the first m= line are session level; after it they belong to the most
    // recent section.
    TransportAttrs& target = sections.empty() ? session : sections.back().attrs;
    if (name == "ice-ufrag") {
      target.ufrag = std::string(attr);
    } else if (name == "ice-pwd") {
      target.pwd = std::string(attr);
    } else if (name == "fingerprint") {
      target.fingerprint = std::string(attr);
    } else if (name == "setup") {
      target.setup = std::string(attr);
    } else if (name == "group" && sections.empty()) {
      auto words = split_words(attr);
      if (!words.empty() && words[0] == "BUNDLE") {
        bundles.emplace_back(words.begin() + 1, words.end());
      }
    } else if (!sections.empty()) {
      auto& sec = sections.back();
      if (name == "mid") sec.section.mid = std::string(attr);
      else if (name == "sctp-port") sec.sctp_port = std::string(attr);
      else if (name == "max-message-size") sec.max_message_size = std::string(attr);
      else if (name == "sctpmap") sec.sctpmaps.push_back(std::string(attr));
      else if (name == "candidate") sec.candidates.push_back("candidate:" + std::string(attr));
    }
  }

  if (!version_seen) return unexpected("offer is empty");
  // Exactly one section may qualify, whatever the number of sections.
  auto is_data = [](const RawSection& s) { return data_form(s) != DataForm::None; };
  auto data = std::find_if(sections.begin(), sections.end(), is_data);
  if (data == sections.end()) {
    return unexpected("offer has no data-channel section (m=application ... UDP/DTLS/SCTP webrtc-datachannel)");
  }
  if (std::find_if(data + 1, sections.end(), is_data) != sections.end()) {
    return unexpected("offer has more than one data-channel section");
  }

  Offer offer;
  // For "m=application 9 DTLS/SCTP 5000" with "a=sctpmap:5000 webrtc-datachannel 1024", formats is
  // "5000" and words are {"5000", "webrtc-datachannel", "1024"}. The port is copied into
  // sctp_port, so the common check below parses it again.
  if (data_form(*data) == DataForm::Sctpmap) {
    // "DTLS/SCTP <port>" and exactly one "a=sctpmap:<port> webrtc-datachannel [<streams>]".
    auto port = parse_number<std::uint16_t>(data->section.formats);
    if (!port || *port == 0) return unexpected("offer has an invalid SCTP port in its DTLS/SCTP m= line");
    if (data->sctp_port) return unexpected("offer mixes a=sctp-port into a DTLS/SCTP section");
    if (data->sctpmaps.size() != 1) return unexpected("offer's DTLS/SCTP section needs exactly one a=sctpmap");
    auto words = split_words(data->sctpmaps.front());
    if (words.size() < 2 || words.size() > 3 || parse_number<std::uint16_t>(words[0]) != port ||
        (words.size() == 3 && !parse_number<std::uint32_t>(words[2]))) {
      return unexpected("offer has a malformed a=sctpmap");
    }
    if (words[1] != "webrtc-datachannel") return unexpected("offer's a=sctpmap is not for webrtc-datachannel");
    offer.sctpmap = true;
    data->sctp_port = std::string(data->section.formats);
  } else if (!data->sctpmaps.empty()) {
    return unexpected("offer mixes a=sctpmap into a webrtc-datachannel section");
  }
  offer.data_section = static_cast<std::size_t>(data - sections.begin());
  // A media-level value wins whenever it is present, even if it is empty.
  auto pick = [&](const std::optional<std::string>& media, const std::optional<std::string>& sess) {
    return media ? media : sess;
  };
  auto ufrag = pick(data->attrs.ufrag, session.ufrag);
  auto pwd = pick(data->attrs.pwd, session.pwd);
  if (!ufrag || !pwd) return unexpected("offer has no ICE credentials (a=ice-ufrag and a=ice-pwd)");
  if (!valid_ice_text(*ufrag, 4) || !valid_ice_text(*pwd, 22)) {
    return unexpected("offer has malformed ICE credentials");
  }
  offer.ice_ufrag = *ufrag;
  offer.ice_pwd = *pwd;

  auto fp_text = pick(data->attrs.fingerprint, session.fingerprint);
  if (!fp_text) return unexpected("offer has no DTLS fingerprint (a=fingerprint)");
  auto fp = parse_fingerprint(*fp_text);
  if (!fp) return unexpected("offer has a malformed DTLS fingerprint");
  // Digest length in bytes for each algorithm; the algorithm was lowercased when parsed.
  static constexpr std::pair<std::string_view, std::size_t> kHashes[] = {
      {"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}};
  auto hash = std::find_if(std::begin(kHashes), std::end(kHashes),
                           [&](const auto& h) { return h.first == fp->algorithm; });
  if (hash == std::end(kHashes)) return unexpected("offer's fingerprint hash is not supported: " + fp->algorithm);
  if (fp->digest.size() != hash->second) return unexpected("offer has a malformed DTLS fingerprint");
  offer.fingerprint = std::move(*fp);

  // Without any a=setup, offer.setup keeps the Offer's default.
  if (auto setup = pick(data->attrs.setup, session.setup)) {
    if (*setup == "actpass") offer.setup = Setup::ActPass;
    else if (*setup == "active") offer.setup = Setup::Active;
    else if (*setup == "passive") offer.setup = Setup::Passive;
    else return unexpected("offer's a=setup:" + *setup + " cannot be answered");
  }

  if (data->sctp_port) {
    auto port = parse_number<std::uint16_t>(*data->sctp_port);
    if (!port || *port == 0) return unexpected("offer has an invalid a=sctp-port");
    offer.sctp_port = *port;
  }
  if (data->max_message_size) {
    auto size = parse_number<std::uint64_t>(*data->max_message_size);
    if (!size) return unexpected("offer has an invalid a=max-message-size");
    offer.max_message_size = static_cast<std::size_t>(*size);
  }

  // Candidates beyond kMaxCandidates, or with an unusable address, are only counted; neither fails
  // the offer.
  for (auto& candidate : data->candidates) {
    if (offer.candidates.size() >= kMaxCandidates || unusable_candidate(candidate)) {
      ++offer.skipped_candidates;
    } else {
      offer.candidates.push_back(std::move(candidate));
    }
  }
  // bundled is set only if the data section has a mid and it appears in some session-level BUNDLE
  // group.
  if (!data->section.mid.empty()) {
    for (const auto& group : bundles) {
      if (std::find(group.begin(), group.end(), data->section.mid) != group.end()) offer.bundled = true;
    }
  }
  // Sections move in offer order, so data_section still indexes the data section.
  for (auto& raw : sections) offer.sections.push_back(std::move(raw.section));
  return offer;
}

// Uppercase hex pairs joined by colons: {0xAB, 0x01} gives "AB:01", and an empty digest gives "".
std::string format_fingerprint(const std::vector<std::uint8_t>& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string write_answer(const Offer& offer, const AnswerParams& params,
                         const std::vector<std::string>& candidate_lines, bool end_of_candidates) {
  // at() throws if data_section does not index offer.sections.
  const Section& data = offer.sections.at(offer.data_section);
  std::string out;
  out.reserve(1024 + candidate_lines.size() * 96);
  out += "v=0\r\n";
  out += "o=- " + std::to_string(params.session_id) + " 2 IN IP4 127.0.0.1\r\n";
  out += "s=-\r\n";
  // A rejected section carries only its m= line and mid, what a peer needs to match it to
  // its offer, so that the answer stays no larger than the offer however many sections
  // it has; a session-level c= line stands for theirs (RFC 4566 section 5.7: either
  // level satisfies the rule).
  const bool rejects = offer.sections.size() > 1;
  if (rejects) out += "c=IN IP4 0.0.0.0\r\n";
  out += "t=0 0\r\n";
  if (offer.bundled) out += "a=group:BUNDLE " + data.mid + "\r\n";

  for (std::size_t i = 0; i < offer.sections.size(); ++i) {
    const Section& sec = offer.sections[i];
    if (i != offer.data_section) {
      // Rejected with port 0 (RFC 3264 6): no media flows through this stack.
      out += "m=" + sec.kind + " 0 " + sec.proto + (sec.formats.empty() ? "" : " " + sec.formats) + "\r\n";
      if (!sec.mid.empty()) out += "a=mid:" + sec.mid + "\r\n";
      continue;
    }
    // The port comes from the local parameters, not from the offer.
    const std::string port = std::to_string(params.sctp_port);
    out += offer.sctpmap ? "m=application 9 DTLS/SCTP " + port + "\r\n"
                         : "m=application 9 " + sec.proto + " webrtc-datachannel\r\n";
    out += "c=IN IP4 0.0.0.0\r\n";
    if (!sec.mid.empty()) out += "a=mid:" + sec.mid + "\r\n";
    out += "a=ice-ufrag:" + params.ice_ufrag + "\r\n";
    out += "a=ice-pwd:" + params.ice_pwd + "\r\n";
    out += "a=fingerprint:sha-256 " + params.fingerprint_sha256 + "\r\n";
    // Only Setup::Active produces active; every other value answers passive.
    out += params.setup == Setup::Active ? "a=setup:active\r\n" : "a=setup:passive\r\n";
    // The older form counts streams where the newer names the port.
    out += offer.sctpmap ? "a=sctpmap:" + port + " webrtc-datachannel " + std::to_string(kAnswerStreams) + "\r\n"
                         : "a=sctp-port:" + port + "\r\n";
    out += "a=max-message-size:" + std::to_string(params.max_message_size) + "\r\n";
    // Each line is written after "a=" as given, so the caller supplies the "candidate:" prefix.
    for (const auto& c : candidate_lines) out += "a=" + c + "\r\n";
    if (end_of_candidates) out += "a=end-of-candidates\r\n";
  }
  return out;
}

}  // namespace platform::rtc::sdp
