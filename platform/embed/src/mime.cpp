/*
 * Lowers ASCII letters in a copy of the extension and bisects the table, which must stay sorted by
 * lower-case extension for lower_bound to reach every row.
 */
#include "embed/embed.hpp"

#include "mime_table.hpp"

#include <algorithm>
#include <string>

namespace platform::embed {

std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto* begin = detail::kMimeTable;
  const auto* end = begin + detail::kMimeTableSize;
  const auto* row = std::lower_bound(begin, end, std::string_view(lower),
                                     [](const detail::MimeRow& r, std::string_view e) { return r.extension < e; });
  // An unknown or empty extension lands on a neighbouring row or on the end, so the key is
  // compared again.
  if (row == end || row->extension != lower) return std::nullopt;
  return row->type;
}

}  // namespace platform::embed
