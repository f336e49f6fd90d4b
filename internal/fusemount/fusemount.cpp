// Mount table reading and unmounting for the drive's FUSE mount (see fusemount.h).
#include "fusemount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace halvora::fusemount {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto f = Fields(text.substr(pos, nl - pos));
    pos = nl + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (f.size() < 9) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    MountEntry e;
    e.device = std::string(f[2]);
    e.mount_point = Unescape(f[4]);
    e.fs_type = Unescape(f[dash + 1]);
    e.source = Unescape(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<MountEntry>> ReadMountTable(const std::string& table) {
  auto text = base::ReadFile(table);
  if (!text) return std::unexpected(text.error());
  return ParseMountInfo(*text);
}

std::string MountTablePath(const std::string& path) {
  std::string clean = base::CleanPath(path);
  if (clean == "/" || clean.empty() || clean[0] != '/') return clean;
  auto slash = clean.rfind('/');
  std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  std::string name = clean.substr(slash + 1);
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) == nullptr) return clean;
  return base::JoinPath(buf, name);
}

std::optional<MountEntry> FindMount(const std::string& path, const std::string& table) {
  auto entries = ReadMountTable(table);
  if (!entries) return std::nullopt;
  const std::string want = MountTablePath(path);
  std::optional<MountEntry> found;
  for (auto& e : *entries) {
    if (e.mount_point == want) found = std::move(e);
  }
  return found;
}

bool IsMounted(const std::string& path, const std::string& table) {
  return FindMount(path, table).has_value();
}

std::string MountSource(const std::string& path, const std::string& table) {
  auto e = FindMount(path, table);
  return e ? e->source : std::string();
}

bool IsOurs(const MountEntry& e) { return e.fs_type == kFsType; }

base::Status Unmount(const std::string& path, bool force, cmdrun::Runner& runner) {
  const std::string target = MountTablePath(path);
  if (!IsMounted(target)) return {};
  std::string last;

  cmdrun::Command polite;
  polite.argv = {cmdrun::ToolPath("fusermount3"), "-u", target};
  polite.timeout = std::chrono::seconds(10);
  auto out = runner.Run(polite);
  if (!out) {
    last = out.error().message();
  } else if (!out->ok()) {
    last = out->err.empty() ? out->Describe() : out->err;
    while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
  }
  if (!IsMounted(target)) return {};
  if (!force) return base::Fail("unmount " + target + ": " + last, base::ErrorKind::kUnavailable);

  if (::umount2(target.c_str(), MNT_FORCE) != 0) last = std::strerror(errno);
  if (!IsMounted(target)) return {};
  if (::umount2(target.c_str(), MNT_DETACH) != 0) {
    last = std::strerror(errno);
    cmdrun::Command lazy;
    lazy.argv = {cmdrun::ToolPath("fusermount3"), "-u", "-z", target};
    lazy.timeout = std::chrono::seconds(10);
    if (auto o = runner.Run(lazy); o && !o->ok() && !o->err.empty()) last = o->err;
  }
  if (!IsMounted(target)) return {};
  return base::Fail("unmount " + target + ": " + last, base::ErrorKind::kUnavailable);
}

std::string MountProcessPattern(const std::string& path) {
  std::string out = "halvora-mount .* ";
  for (char c : base::CleanPath(path)) {
    if (std::strchr("\\.+*?()|[]{}^$", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('$');
  return out;
}

}  // namespace halvora::fusemount
