// The mount table from /proc/self/mountinfo rather than /proc/mounts: only
// mountinfo gives the device number, which lets a caller match a mount to
// st_dev. The kernel writes a space, tab, line feed or backslash inside a
// field as a backslash and three octal digits (a drive mounted at
// "~/My Drive" reads "/home/u/My\040Drive"), so the fields are decoded.
#include "macos/mount_table.h"

#include <sys/sysmacros.h>

#include <charconv>

#include "base/files.h"

namespace halvora::macos {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

std::string Unescape(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' && IsOctal(f[i + 2]) &&
        IsOctal(f[i + 3])) {
      out += static_cast<char>(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) | (f[i + 3] - '0'));
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}

// Fields are split at every single space, so an empty source (a mount made
// with "" as its device) stays a field of its own instead of shifting the rest.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  if (line.empty()) return out;
  size_t i = 0;
  for (;;) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) {
      out.push_back(line.substr(i));
      return out;
    }
    out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
}

bool ParseNumber(std::string_view s, unsigned& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    auto f = Fields(text.substr(i, j - i));
    i = j + 1;
    // id, parent, major:minor, root, mount point, options, optional fields
    // ending at "-", then type, source and the super-block options.
    if (f.size() < 7) continue;
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) continue;
    auto colon = f[2].find(':');
    unsigned major = 0, minor = 0, id = 0, parent = 0;
    if (!ParseNumber(f[0], id) || !ParseNumber(f[1], parent) || colon == std::string_view::npos || !ParseNumber(f[2].substr(0, colon), major) ||
        !ParseNumber(f[2].substr(colon + 1), minor)) {
      continue;
    }
    out.push_back({.source = Unescape(f[sep + 2]),
                   .mount_point = Unescape(f[4]),
                   .fs_type = Unescape(f[sep + 1]),
                   .device = makedev(major, minor),
                   .id = id,
                   .parent = parent});
  }
  return out;
}

base::Result<std::vector<MountEntry>> ReadMountTable() { return ReadMountTable("/proc/self/mountinfo"); }

base::Result<std::vector<MountEntry>> ReadMountTable(const std::string& table) {
  auto text = base::ReadFile(table);
  if (!text) return base::Fail(text.error());
  return ParseMountInfo(*text);
}

}  // namespace halvora::macos
