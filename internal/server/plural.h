// Counts in the dashboard's messages: "1 item", "3 items".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvora::server {

inline std::string plural(int64_t n, std::string_view noun) {
  std::string s = std::to_string(n) + " " + std::string(noun);
  if (n != 1) s += "s";
  return s;
}

}  // namespace halvora::server
