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

// Returns relative paths and "/" just cleaned. Otherwise only the parent is resolved.
// "/no/such/parent/../x/" cleans to "/no/such/x", and since that parent does not exist, realpath
// fails and the cleaned path comes back.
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
  return FindMountIn(*entries, path);
}

std::optional<MountEntry> FindMountIn(const std::vector<MountEntry>& table, const std::string& path) {
  const std::string want = MountTablePath(path);
  std::optional<MountEntry> found;
  for (const auto& e : table) {
    // The last matching line wins. A later line at the same point is a mount stacked on top, so
    // the topmost one is returned.
    if (e.mount_point == want) found = e;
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
  // With nothing mounted, this succeeds without running any command.
  if (!IsMounted(target)) return {};
  std::string last;

  cmdrun::Command polite;
  polite.argv = {cmdrun::ToolPath("fusermount3"), "-u", target};
  polite.timeout = std::chrono::seconds(10);
  auto out = runner.Run(polite);
  if (!out) {
    last = out.error().message();
  } else if (!out->ok()) {
    // Uses stderr when there is any, otherwise the runner's description. Trailing newlines and
    // spaces are trimmed so the message ends cleanly.
    last = out->err.empty() ? out->Describe() : out->err;
    while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
  }
  // Success is judged by the table, not by the tool's exit status, so a failed command whose mount
  // is gone still counts as done.
  if (!IsMounted(target)) return {};
  if (!force) return base::Fail("unmount " + target + ": " + last, base::ErrorKind::kUnavailable);

  // A failed forced unmount only records its reason; detaching is still tried.
  if (::umount2(target.c_str(), MNT_FORCE) != 0) last = std::strerror(errno);
  if (!IsMounted(target)) return {};
  if (::umount2(target.c_str(), MNT_DETACH) != 0) {
    last = std::strerror(errno);
    cmdrun::Command lazy;
    lazy.argv = {cmdrun::ToolPath("fusermount3"), "-u", "-z", target};
    lazy.timeout = std::chrono::seconds(10);
    // The lazy fusermount3 runs only when the detach system call fails. Its stderr replaces the
    // reason only when it failed and said something.
    if (auto o = runner.Run(lazy); o && !o->ok() && !o->err.empty()) last = o->err;
  }
  if (!IsMounted(target)) return {};
  return base::Fail("unmount " + target + ": " + last, base::ErrorKind::kUnavailable);
}

std::string MountProcessPattern(const std::string& path) {
  // The pattern is the program name, any arguments, a space, then the escaped path anchored by '$'
  // so longer paths do not match. "/tmp/a.b" gives "halvora-mount .* /tmp/a\.b$".
  std::string out = "halvora-mount .* ";
  for (char c : base::CleanPath(path)) {
    if (std::strchr("\\.+*?()|[]{}^$", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('$');
  return out;
}

}  // namespace halvora::fusemount
