#pragma once
// The test packet of the data channel: a strict single-pass reader that works on the
// received bytes, and the writer of the compact reply.
//
// The reader never recurses: members it does not know are skipped with an explicit
// bracket stack, so a payload of nothing but "[[[[" cannot exhaust the stack, and a
// valid packet with a deeply nested extra member is still a packet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine {

// A JSON string's content as it stands between its quotes in the received bytes, escapes
// not undone. The reader has already checked it: its escapes are well formed, surrogate
// escapes come in pairs, and the raw bytes are UTF-8.
struct JsonStringView {
  std::span<const std::uint8_t> raw;
  bool has_escapes = false;

  // The text with every escape undone (UTF-8).
  std::string decode() const;
};

struct PingMessage {
  std::uint64_t seq = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t s_rx = 0;
  // Absent when the member is missing or null. Points into the parsed payload.
  std::optional<JsonStringView> data;
};

// Reads one PingMessage: a JSON object with "seq" and "timestamp" (and optionally "s_rx",
// "data"; other members skipped, a repeated one of the four rejected) or an array of two
// to four elements in that order. Numbers are plain unsigned 64-bit integers. Anything
// else, including trailing bytes after the value, gives nothing.
std::optional<PingMessage> parse_ping_message(std::span<const std::uint8_t> payload);

// Writes the compact reply {"seq":..,"timestamp":..,"s_rx":..[,"data":".."]} into `out`,
// replacing its contents. `data`'s text is written with only the escapes JSON needs.
void write_ping_reply(const PingMessage& message, std::vector<std::uint8_t>& out);

}  // namespace engine
