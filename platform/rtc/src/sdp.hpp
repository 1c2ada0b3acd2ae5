#pragma once
// The offer parser and answer writer: the subset of SDP a data-channel-only answerer
// needs. Pure code, no I/O and no Asio, so the fuzz build (clang) can compile it alone.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rtc::sdp {

enum class Setup { ActPass, Active, Passive };

struct Fingerprint {
  std::string algorithm;             // lower case: "sha-256", "sha-1", ...
  std::vector<std::uint8_t> digest;  // the raw bytes
};

// One m= line of the offer, enough to reject it in the answer.
struct Section {
  std::string kind;   // "audio", "video", "application", ...
  std::string proto;  // "UDP/DTLS/SCTP", "UDP/TLS/RTP/SAVPF", ...
  std::string formats;
  std::string mid;  // empty when the section has none
};

struct Offer {
  std::vector<Section> sections;  // in offer order
  std::size_t data_section = 0;   // index of the data-channel section we accept
  bool bundled = false;           // the data section's mid is in an a=group:BUNDLE
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint;
  Setup setup = Setup::Active;  // absent a=setup means active (RFC 4145 4)
  bool sctpmap = false;         // the older "DTLS/SCTP <port>" form, answered in kind
  std::uint16_t sctp_port = 5000;
  std::size_t max_message_size = 65536;  // absent: 64 KiB (RFC 8841 6); 0: no limit
  std::vector<std::string> candidates;   // "candidate:..." values of the data section, at most kMaxCandidates
  std::size_t skipped_candidates = 0;    // past the limit, or to an address no peer sends from
};

// An offer's remote candidates past this many are skipped: a browser sends a handful, and
// each one kept costs connectivity checks.
inline constexpr std::size_t kMaxCandidates = 32;

// Fails with a display text for anything that is not a usable data-channel offer.
base::Result<Offer, std::string> parse_offer(std::string_view text);

// Streams each way that the association offers (its INIT), as the older form states them.
inline constexpr unsigned kAnswerStreams = 1024;

struct AnswerParams {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_sha256;  // "AB:CD:..."
  Setup setup = Setup::Passive;    // ours: Active or Passive
  std::uint64_t session_id = 0;
  std::uint16_t sctp_port = 5000;
  std::size_t max_message_size = 0;
};

// The answer: the data section accepted with `candidate_lines` ("candidate:..." values),
// every other section rejected with port 0.
std::string write_answer(const Offer& offer, const AnswerParams& params,
                         const std::vector<std::string>& candidate_lines, bool end_of_candidates);

// "AB:CD:..." for a digest.
std::string format_fingerprint(const std::vector<std::uint8_t>& digest);

}  // namespace platform::rtc::sdp
