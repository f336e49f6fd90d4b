// Reading and making the drive's identity (see drive_identity.h).
#include "vfs/drive_identity.h"

#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/files.h"

namespace halvora::vfs {
namespace {

// 0 and 1 are refused, so any larger value is a valid identity.
bool Usable(uint64_t id) { return id > 1; }

// Trailing newlines and spaces are trimmed, then exactly 16 lower-case hex digits are required:
// "00000000000000ff\n" gives 255, while upper case or 15 digits gives nothing.
std::optional<uint64_t> Parse(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  if (!Usable(v)) return std::nullopt;
  return v;
}

}  // namespace

// A saved identity that cannot be read or parsed is replaced with a fresh random one.
base::Result<uint64_t> LoadDriveIdentity(const std::string& cacheDir) {
  const std::string path = base::JoinPath(cacheDir, kDriveIdentityFile);
  if (auto text = base::ReadFile(path)) {
    if (auto id = Parse(*text)) return *id;
  }
  uint64_t id = 0;
  // Draws again after EINTR or when the drawn value is 0 or 1.
  while (!Usable(id)) {
    if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("make drive identity: ") + std::strerror(errno));
    }
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "\n", id);
  // Saved as 16 hex digits and a newline, which is the form Parse reads back.
  if (auto s = base::WriteFileAtomic(path, buf, 0600); !s) return base::Fail(s.error().Wrap("save drive identity"));
  return id;
}

}  // namespace halvora::vfs
