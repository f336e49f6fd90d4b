// Small text helpers more than one package needs.
#pragma once

#include <string>
#include <string_view>

namespace halvora::base {

// s without its leading and trailing white space (the C locale's: space,
// tab, newline, vertical tab, form feed, carriage return); a view into s.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// s with A-Z made a-z; other bytes, UTF-8 included, as they are.
inline std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace halvora::base
