// What the daemon tests lay out in a scratch home and read back from it:
// file contents, ages, links, a disk scan's items, and the user a
// parameterised test runs the daemon as.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <map>
#include <ostream>
#include <string>

namespace halvora::testing {

inline constexpr int64_t kMiB = int64_t{1} << 20;

// Bytes that differ from file to file (by seed) and along the file.
inline std::string Contents(int64_t size, char seed) {
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + (i * 131) % 97);
  return s;
}

// Where a link leads, or "<not a link>".
inline std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
}

// Sets path's times (a link's own, not its target's) to days ago.
inline void Age(const std::string& path, int days) {
  const time_t t = ::time(nullptr) - static_cast<time_t>(days) * 86400;
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

// A system junk scan's items in one category: path to bytes.
inline std::map<std::string, int64_t> Items(const nlohmann::json& result, const std::string& id) {
  std::map<std::string, int64_t> out;
  for (const nlohmann::json& c : result["categories"])
    if (c["id"] == id)
      for (const nlohmann::json& it : c["items"]) out[it["path"]] = it["bytes"].get<int64_t>();
  return out;
}

// Who the daemon runs as in a test run both ways: root, or the home's owner.
struct Identity {
  const char* name;
  bool daemonAsUser;
};
inline void PrintTo(const Identity& i, std::ostream* os) { *os << i.name; }

}  // namespace halvora::testing
