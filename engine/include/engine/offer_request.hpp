#pragma once
// The session description records of the signalling endpoint, and the reader of the
// offer request body with the error texts its clients see.

#include <array>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace engine {

// Kind of a session description. The JSON text of each member is its name.
enum class SdpType { Unspecified, offer, pranswer, answer, rollback };

// Each member's names, in member order: `text` in JSON, `title` in log lines.
struct SdpTypeNames {
  std::string_view text;
  std::string_view title;
};
inline constexpr std::array<SdpTypeNames, 5> kSdpTypes = {{{"Unspecified", "Unspecified"},
                                                           {"offer", "Offer"},
                                                           {"pranswer", "Pranswer"},
                                                           {"answer", "Answer"},
                                                           {"rollback", "Rollback"}}};

// "Unspecified", "offer", "pranswer", "answer" or "rollback".
std::string_view to_string(SdpType type);

// A WebRTC session description in its JSON form {"type", "sdp"}.
struct RTCSessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;  // the SDP document itself, CR LF line ends
};

// Body of POST /webrtc/offer.
struct OfferRequest {
  RTCSessionDescription sdp;
};

// Why a body is not an OfferRequest. A syntax error (or a premature end) is `syntax`;
// well-formed JSON that does not fit the records is not. `detail` reads
// "[path: ]description at line L column C", the path being the keys from the top
// joined by "." (array elements as "[i]"), left out when the error is not inside a field.
struct OfferRequestError {
  bool syntax = false;
  std::string detail;
};

// Reads the first JSON value of `body` as an OfferRequest: an object with "sdp" (other
// keys skipped) or an array holding just that value; the description likewise as an
// object with "type" and "sdp" or an array of both; the type as one of the five texts
// or an object {"<text>": null}. Bytes after the value are not looked at.
base::Result<OfferRequest, OfferRequestError> read_offer_request(std::string_view body);

}  // namespace engine
