// Checks on the drive paths the API takes. A drive path is a key of the
// store, never a place on this machine; one holding a NUL or a "." or ".."
// element names no node the user can see, and would let "/a/.." stand for
// a different folder than its text says once a name is joined onto it.
#pragma once

#include <string>
#include <string_view>

namespace halvora::server {

// True when p holds a NUL or a "." or ".." element.
inline bool BadDrivePath(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// A folder's drive path joined with a name; the root gives "/name".
inline std::string JoinDrivePath(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// The text without surrounding white space.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace halvora::server
