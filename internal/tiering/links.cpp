// The links offloaded files leave at their places, kept leading into the
// drive when the drive moves: a link names the mount path it was made
// under, so once the drive is mounted elsewhere every link of ours would
// open nothing.
//
// Which links are ours is the store's word, not the links': a place the
// store records as an offloaded file's origin, holding a link that leads to
// that very file's drive path. A link the user made anywhere else, or put
// at such a place leading somewhere else, is not touched, whatever it
// points at.
//
// The home is the user's: a daemon running as root changes links in a tree
// whose owner can swap any folder for a link at any moment. So the folder
// holding a place is reached from the home one folder at a time, never
// through a link, and the new link is made under a name of its own beside
// the old one and renamed over it through that folder's descriptor, so the
// place always holds one link or the other.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "macos/platform.h"
#include "tiering/internal.h"
#include "tiering/place_dir.h"

namespace halvora::tiering {
namespace {

constexpr char kLinksMountKey[] = "offload_link_mount";

// rel (relative, cleaned) below the open folder root, no element a link.
UniqueFd OpenBelow(int root, const std::string& rel, int* err) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* p = rel.empty() ? "." : rel.c_str();
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, p, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS && errno != E2BIG) {
    *err = errno;
    return UniqueFd();
  }
  // An older kernel: one element at a time, each opened without following.
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t at = 0; cur.ok() && at < rel.size();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(at, slash - at);
    at = slash + 1;
    if (name == "..") {
      *err = EXDEV;
      return UniqueFd();
    }
    cur = UniqueFd(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!cur.ok()) *err = errno == ENOTDIR ? ELOOP : errno;
  return cur;
}

// The link at a place, as found: its entry and where it leads.
struct FoundLink {
  struct stat st{};
  std::string target;
};

std::optional<FoundLink> ReadLinkAt(int dir, const std::string& leaf) {
  FoundLink f;
  if (::fstatat(dir, leaf.c_str(), &f.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(f.st.st_mode)) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dir, leaf.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  f.target.assign(buf, static_cast<size_t>(n));
  return f;
}

bool SameEntry(const FoundLink& a, const FoundLink& b) {
  return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && a.target == b.target;
}

enum class Outcome { kRepointed, kLeft, kFailed };

}  // namespace

bool LeadsToDrivePath(const std::string& target, const std::string& drivePath) {
  return target.size() > drivePath.size() && target.front() == '/' && drivePath.front() == '/' &&
         target.compare(target.size() - drivePath.size(), drivePath.size(), drivePath) == 0;
}

std::string LinkTarget(const std::string& mountPath, const std::string& drivePath) {
  const std::string mount = base::CleanPath(mountPath);
  return mount == "/" ? drivePath : mount + drivePath;
}

RepointTotals Daemon::RepointOffloadLinks() {
  RepointTotals out;
  std::lock_guard lock(linksMu_);
  // Read under the lock: of two changes racing here, the later one always
  // re-points to the path the settings hold at the end.
  const std::string mount = base::CleanPath(cfg_->Get()->MountPath);
  if (mount.empty() || mount.front() != '/') return out;
  if (auto recorded = store_->GetKV(kLinksMountKey); recorded && *recorded == mount) return out;

  auto nodes = store_->ListOffloadedFiles();
  if (!nodes) {
    base::Logf("Re-pointing offloaded links: %s", nodes.error().what());
    ++out.failed;
    return out;
  }
  const std::string home = macos::CurrentPlatform()->home_dir();
  UniqueFd homeFd;
  if (!home.empty() && home.front() == '/') {
    homeFd = UniqueFd(::open(base::CleanPath(home).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const std::string homeClean = base::CleanPath(home);

  auto repoint = [&](const db::Node& n, std::string* why) -> Outcome {
    const std::string origin = base::CleanPath(n.OriginPath);
    if (!homeFd.ok() || origin == homeClean || !base::PathsNest(origin, homeClean)) {
      *why = "not inside the home folder";
      return Outcome::kFailed;
    }
    const size_t slash = origin.rfind('/');
    const std::string leaf = origin.substr(slash + 1);
    std::string rel = origin.substr(0, slash);
    rel = rel.size() > homeClean.size() ? rel.substr(homeClean.size() + (homeClean == "/" ? 0 : 1)) : "";
    int err = 0;
    UniqueFd dir = OpenBelow(homeFd.get(), rel, &err);
    if (!dir.ok()) {
      // A place whose folder is gone holds no link to change.
      if (err == ENOENT) return Outcome::kLeft;
      *why = err == ELOOP ? "a folder on the way is a link" : std::strerror(err);
      return Outcome::kFailed;
    }
    auto found = ReadLinkAt(dir.get(), leaf);
    const std::string want = LinkTarget(mount, n.Path);
    if (!found || found->target == want || !LeadsToDrivePath(found->target, n.Path)) return Outcome::kLeft;

    const std::string tmp = leaf + kLinkSuffix;
    if (tmp.size() > NAME_MAX) {
      *why = "name too long";
      return Outcome::kFailed;
    }
    // A link left at the working name by an interrupted swap is ours to
    // drop; anything else there is not, and the place is left as it is.
    struct stat st;
    if (::fstatat(dir.get(), tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISLNK(st.st_mode) || ::unlinkat(dir.get(), tmp.c_str(), 0) != 0) {
        *why = tmp + " is in the way";
        return Outcome::kFailed;
      }
    }
    int rc;
    do {
      rc = ::symlinkat(want.c_str(), dir.get(), tmp.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      *why = std::string("create link: ") + std::strerror(errno);
      return Outcome::kFailed;
    }
    // The new link belongs to whoever owned the old one (a root daemon
    // would otherwise leave root's links in the user's folders).
    (void)::fchownat(dir.get(), tmp.c_str(), found->st.st_uid, found->st.st_gid, AT_SYMLINK_NOFOLLOW);
    // The user may have changed the place while the link was made.
    auto now = ReadLinkAt(dir.get(), leaf);
    if (!now || !SameEntry(*now, *found)) {
      (void)::unlinkat(dir.get(), tmp.c_str(), 0);
      return Outcome::kLeft;
    }
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0) {
      *why = std::string("rename: ") + std::strerror(errno);
      (void)::unlinkat(dir.get(), tmp.c_str(), 0);
      return Outcome::kFailed;
    }
    return Outcome::kRepointed;
  };

  for (const db::Node& n : *nodes) {
    std::string why;
    switch (repoint(n, &why)) {
      case Outcome::kRepointed:
        ++out.repointed;
        break;
      case Outcome::kLeft:
        break;
      case Outcome::kFailed:
        ++out.failed;
        base::Logf("Could not re-point the link at %s: %s", n.OriginPath.c_str(), why.c_str());
        break;
    }
  }
  // Recorded only when every link of ours leads there: otherwise the next
  // start looks again.
  if (out.failed == 0) {
    if (auto st = store_->SetKV(kLinksMountKey, mount); !st) {
      base::Logf("save %s: %s", kLinksMountKey, st.error().what());
    }
  }
  return out;
}

}  // namespace halvora::tiering
