// Any bytes: the offer request reader never crashes, every failure names its position,
// and whatever it accepts, written back as JSON, reads back as the same request. Each
// input is also tried as the value of a skipped member and as the SDP text of a valid
// request, so the fuzzer reaches the inner readers without finding a valid body first.
#include "engine/offer_request.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void check(const std::string& body) {
  auto r = engine::read_offer_request(body);
  if (!r) {
    const std::string& d = r.error().detail;
    if (d.find(" at line ") == std::string::npos || d.find(" column ") == std::string::npos) std::abort();
    return;
  }
  std::string again = "{\"sdp\":{\"type\":" + json_string(std::string(engine::to_string(r->sdp.type))) +
                      ",\"sdp\":" + json_string(r->sdp.sdp) + "}}";
  auto back = engine::read_offer_request(again);
  if (!back || back->sdp.type != r->sdp.type || back->sdp.sdp != r->sdp.sdp) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  check("{\"skipped\":" + input + ",\"sdp\":[\"offer\",\"x\"]}");
  check("{\"sdp\":{\"type\":\"offer\",\"sdp\":\"" + input + "\"}}");
  check("{\"sdp\":{\"type\":" + input + ",\"sdp\":\"x\"}}");
  return 0;
}
