// The lister every category reads its folders through. The folders it
// lists are places a program of the user's can replace: ~/Library/Logs made
// a link to "/", or a file system mounted over a cache folder, would
// otherwise have a clean empty whatever they lead to. So the place is opened
// below its anchor the way a removal reaches it (no link, no other mount on
// the way), the listing is read from that descriptor, and entries that are
// links, on another device or mount roots are never items.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/xdg_places.h"
#include "devclean/disk_size.h"
#include "devclean/freed.h"
#include "devclean/system_root.h"
#include "sysclean/catalogue.h"
#include "walk/walk.h"

namespace halvora::sysclean {

std::string Place::path() const {
  if (anchor.empty()) return {};
  if (rel.empty()) return base::CleanPath(anchor);
  return base::CleanPath(anchor + "/" + rel);
}

Place Place::Sub(const std::string& name) const {
  if (anchor.empty()) return {};
  return {anchor, rel.empty() ? name : rel + "/" + name, named};
}

Place HomePlace(const std::string& rel) {
  std::string h = home ? home() : std::string();
  if (h.empty() || h.front() != '/') return {};
  return {base::CleanPath(h), rel};
}

Place SystemPlace(const std::string& rel) {
  std::string r = devclean::systemRoot ? devclean::systemRoot() : std::string();
  if (r.empty()) return {"/", rel};
  if (r.front() != '/') return {};
  return {base::CleanPath(r), rel};
}

int OpenPlace(const Place& p, int* err) {
  *err = 0;
  if (p.anchor.empty()) {
    *err = ENOENT;
    return -1;
  }
  int anchor = p.named ? walk::OpenTrusted(p.anchor, false, err)
                        : ::open(p.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (anchor < 0) {
    if (!p.named) *err = errno;
    // A link in its place, or a folder others could change: the user's
    // setting names no place of theirs to clean.
    if (*err == ELOOP || *err == EPERM || *err == ENOTDIR) {
      base::Logf("system junk: %s is a link or open to other users; not looked at", p.anchor.c_str());
      *err = ENOENT;
    }
    return -1;
  }
  int fd = walk::OpenBeneath(anchor, p.rel, err);
  ::close(anchor);
  // A link, a file or another mount where a folder belongs: the place is
  // not there.
  if (fd < 0 && (*err == ELOOP || *err == ENOTDIR || *err == EXDEV)) *err = ENOENT;
  if (fd < 0) return fd;
  // Every category lists what its folder holds, so a folder that turns out
  // to be the home, or one above it, would offer the user's own folders as
  // its kind of junk. Only the home's own place may be the home.
  const std::string h = home ? home() : std::string();
  const bool homeItself = !p.named && p.rel.empty() && !h.empty() && base::CleanPath(h) == base::CleanPath(p.anchor);
  struct stat st {};
  if (!homeItself && ::fstat(fd, &st) == 0 && base::IsHomeOrAbove(st, h)) {
    base::Logf("system junk: %s is the home folder or holds it; not looked at", p.path().c_str());
    ::close(fd);
    *err = ENOENT;
    return -1;
  }
  return fd;
}

Found children(const base::Context& ctx, const Place& dir, const Keep& keep, bool links) {
  Found f;
  int err = 0;
  int fd = OpenPlace(dir, &err);
  const std::string path = dir.path();
  if (fd < 0) {
    if (err != ENOENT) f.err = base::FailErrno("open " + path, err);
    return f;
  }
  struct stat dirSt {};
  if (::fstat(fd, &dirSt) != 0) {
    f.err = base::FailErrno("stat " + path, errno);
    ::close(fd);
    return f;
  }
  base::KeepAccessTime(fd);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    f.err = base::FailErrno("open " + path, errno);
    ::close(fd);
    return f;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) {
        f.err = base::FailErrno("read " + path, errno);
        ::closedir(d);
        return f;
      }
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (ctx.Done()) break;
    Entry e{base::JoinPath(path, name), name, {}};
    bool mountRoot = false;
    if (walk::StatAt(::dirfd(d), name, &e.st, &mountRoot) != 0) continue;
    if (S_ISLNK(e.st.st_mode) && !links) continue;
    if (e.st.st_dev != dirSt.st_dev || mountRoot) continue;
    if (keep && !keep(e)) continue;
    Item it;
    it.Path = e.path;
    it.Name = name;
    it.Bytes = S_ISDIR(e.st.st_mode) ? devclean::FreeableSize(ctx, e.path, true) : devclean::FreeableBytes(e.st);
    it.Modified = e.st.st_mtim.tv_sec;
    f.items.push_back(std::move(it));
  }
  ::closedir(d);
  return f;
}

}  // namespace halvora::sysclean
