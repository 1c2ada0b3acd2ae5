#pragma once
// The stack's log target.

#include "log/log.hpp"

namespace platform::rtc::detail {

const platform::log::Target& rtc_log();

}  // namespace platform::rtc::detail
