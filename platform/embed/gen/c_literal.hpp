#pragma once
// Bytes as a C++ string literal for generated sources: printable ASCII as it is, the rest
// (and '?', against trigraphs) as octal escapes.
#include <cstdio>
#include <string>

namespace quarvelin::gen {

inline std::string c_literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace quarvelin::gen
