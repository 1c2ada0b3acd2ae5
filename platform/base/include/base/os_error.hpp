#pragma once
// The display text of an operating-system error: "No such file or directory (os error 2)".

#include <cstring>
#include <string>

namespace base {

inline std::string os_error_text(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);  // the GNU variant returns the text
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace base
