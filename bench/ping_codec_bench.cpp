// Parse + reply cost of test packets as the browser client sends them, for packet sizes
// from the smallest to the largest it offers, plus one with escapes in "data".
//   ping_codec_bench [seconds per case, default 1]
#include "engine/ping_message.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds the JSON text with the given seq and a fixed timestamp; any size above 30 adds a "data"
// string of packet_size - 30 'x' characters (size 100 gives 70), while size 30 or less sends no
// "data" field at all.
std::string client_packet(std::uint64_t seq, int packet_size) {
  std::string s = "{\"seq\":" + std::to_string(seq) + ",\"timestamp\":1718000000000";
  if (packet_size > 30) s += ",\"data\":\"" + std::string(packet_size - 30, 'x') + "\"";
  return s + "}";
}

void run(const char* name, const std::string& payload, double seconds) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
  std::vector<std::uint8_t> reply;
  std::uint64_t count = 0;
  std::size_t checksum = 0;
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto stop = start + std::chrono::duration<double>(seconds);
  auto now = start;
  // The clock is read only once per 1000 parse+reply iterations, so its own cost barely shows in
  // the figure.
  while (now < stop) {
    for (int i = 0; i < 1000; ++i) {
      auto message = engine::parse_ping_message({data, payload.size()});
      if (!message) {
        std::fprintf(stderr, "%s: not a PingMessage\n", name);
        std::exit(1);
      }
      // Gives each parsed message a different s_rx before the reply is written from it.
      message->s_rx = ++count;
      engine::write_ping_reply(*message, reply);
      // Summing reply sizes and printing the last digit keeps the replies in use.
      checksum += reply.size();
    }
    now = clock::now();
  }
  // GB/s is bytes per nanosecond: a 1200-byte packet at 300 ns per iteration prints 4.00.
  const double ns = std::chrono::duration<double, std::nano>(now - start).count() / count;
  std::printf("%-28s %7zu bytes  %9.1f ns per parse+reply  %8.2f GB/s  (%zu)\n", name, payload.size(), ns,
              payload.size() / ns, checksum % 10);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  run("no data (size 30)", client_packet(12345, 30), seconds);
  run("size 100", client_packet(12345, 100), seconds);
  run("size 1200", client_packet(12345, 1200), seconds);
  run("size 9000", client_packet(12345, 9000), seconds);
  run("size 65000", client_packet(12345, 65000), seconds);
  std::string escaped = "{\"seq\":1,\"timestamp\":1718000000000,\"data\":\"";
  for (int i = 0; i < 100; ++i) escaped += "ab\\n\\u00e9cd\\\"";
  run("1200 with escapes", escaped + "\"}", seconds);
  // The same parser, given a JSON array instead of an object.
  run("array form", "[12345,1718000000000,0,\"xxxxxxxxxxxxxxxxxxxx\"]", seconds);
  return 0;
}
