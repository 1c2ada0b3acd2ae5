#include "rtc_log.hpp"

namespace platform::rtc::detail {

const platform::log::Target& rtc_log() {
  static const auto& target = platform::log::lasting_target("rtc");
  return target;
}

}  // namespace platform::rtc::detail
