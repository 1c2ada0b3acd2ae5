#pragma once

#include <cstddef>
#include <string_view>

namespace platform::embed::detail {

struct MimeRow {
  std::string_view extension;  // lower case
  std::string_view type;
};

// Sorted by extension, one row per extension.
extern const MimeRow kMimeTable[];
extern const std::size_t kMimeTableSize;

}  // namespace platform::embed::detail
