// Depth-first walk over descriptors: every folder is opened relative to its
// parent with O_NOFOLLOW, so no step of the walk ever passes through a
// symbolic link, and statx tells mount roots apart even where a bind mount
// shares the device of the folder it sits in.
//
// The walk keeps its own stack of folders rather than recursing, so depth
// costs neither the thread's stack nor a descriptor per level: a folder's
// names are read in full when it is opened, and only the deepest max_open
// folders stay open. A closed folder is opened again through its child's
// ".." when the walk climbs back to it, and accepted only if it is the very
// folder (device and inode) it left; otherwise the tree moved under the walk
// and it ends rather than act on a folder it does not know.
#include "walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace halvora::walk {
namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// lstat through statx; also answers whether the entry is the root of a mount.
int StatEntry(int dir_fd, const std::string& name, struct stat* st, bool* mount_root) {
  struct statx sx {};
  if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS,
              &sx) != 0) {
    return errno;
  }
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  *mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return 0;
}

// A name of a listed folder and its type as the listing gave it (DT_DIR,
// DT_UNKNOWN, ...). A name handed off is emptied.
struct Name {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Every name of the open folder fd but "." and "..", sorted; 0 or the errno
// of a read that failed part-way (the names read so far are kept).
int ReadNames(int fd, std::vector<Name>* names) {
  alignas(8) char buf[32768];
  int err = 0;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      auto* de = reinterpret_cast<struct dirent64*>(buf + off);
      off += de->d_reclen;
      if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
      names->push_back(Name{de->d_name, de->d_type});
    }
  }
  std::sort(names->begin(), names->end(), [](const Name& a, const Name& b) { return a.name < b.name; });
  return err;
}

class Walker {
 public:
  Walker(const Options& o, const Visitor& v) : o_(o), v_(v) {}

  Summary Run(int dir_fd, const std::string& name, const std::string& path) {
    base_fd_ = dir_fd;
    Entry e;
    e.path = path;
    e.name = name;
    e.dir_fd = dir_fd;
    bool mount_root = false;
    e.stat_err = StatEntry(dir_fd, name, &e.st, &mount_root);
    root_dev_ = e.st.st_dev;
    if (o_.ctx.Done()) {
      s_.cancelled = true;
      return std::move(s_);
    }
    Action act = v_(e);
    if (act == Action::kStop) {
      s_.stopped = true;
      return std::move(s_);
    }
    if (!e.IsDir()) return std::move(s_);
    if (act == Action::kContinue && Push(e)) {
      Loop();
    } else if (!Halted() && o_.after_dir) {
      o_.after_dir(e);
    }
    for (size_t i = first_open_; i < stack_.size(); ++i) ::close(stack_[i].fd);
    return std::move(s_);
  }

 private:
  struct Frame {
    Entry e;   // the folder as it was visited
    int fd = -1;  // -1 while closed to spare descriptors
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Name> names;
    size_t next = 0;
    // Names at or past this one were offered to hand_off already.
    size_t offered = SIZE_MAX;
  };

  bool Halted() const { return s_.cancelled || s_.stopped || s_.lost; }

  void ReportListError(const Entry& e, int err) {
    Entry failed = e;
    failed.list_err = err;
    if (v_(failed) == Action::kStop) s_.stopped = true;
  }

  // Opens and lists the folder e; false (after telling the visitor) when it
  // cannot be opened.
  bool Push(const Entry& e) {
    int fd = OpenForReading(e.dir_fd, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ReportListError(e, errno);
      return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      ReportListError(e, err);
      return false;
    }
    Frame f;
    f.e = e;
    f.fd = fd;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    int read_err = ReadNames(fd, &f.names);
    stack_.push_back(std::move(f));
    if (read_err != 0) ReportListError(e, read_err);
    // Open folders are always the deepest ones, [first_open_, size).
    const size_t keep = static_cast<size_t>(std::max(1, o_.max_open));
    while (stack_.size() - first_open_ > keep) {
      ::close(stack_[first_open_].fd);
      stack_[first_open_].fd = -1;
      ++first_open_;
    }
    return true;
  }

  void Loop() {
    while (!stack_.empty() && !Halted()) {
      Frame& f = stack_.back();
      if (o_.wants_folder && o_.hand_off && o_.wants_folder()) {
        if (HandOff()) continue;
      }
      if (f.next == f.names.size()) {
        Pop();
        continue;
      }
      if (f.names[f.next].name.empty()) {
        ++f.next;
        continue;
      }
      Entry child;
      child.name = std::move(f.names[f.next++].name);
      child.path = Join(f.e.path, child.name);
      child.dir_fd = f.fd;
      child.depth = f.e.depth + 1;
      bool mount_root = false;
      child.stat_err = StatEntry(child.dir_fd, child.name, &child.st, &mount_root);
      if (o_.one_file_system && child.stat_err == 0 && (child.st.st_dev != root_dev_ || mount_root)) {
        s_.mounts_skipped.push_back(child.path);
        if (o_.on_mount_skipped) o_.on_mount_skipped(child.path);
        continue;
      }
      if (o_.ctx.Done()) {
        s_.cancelled = true;
        return;
      }
      Action act = v_(child);
      if (act == Action::kStop) {
        s_.stopped = true;
        return;
      }
      if (!child.IsDir()) continue;
      if (act == Action::kContinue && Push(child)) continue;
      if (!Halted() && o_.after_dir) o_.after_dir(child);
    }
  }

  // Offers hand_off the last folder not yet visited of the shallowest open
  // folder that has one; true when one was offered (taken or not), so the
  // caller asks again whether more is wanted.
  bool HandOff() {
    for (size_t i = first_open_; i < stack_.size(); ++i) {
      Frame& f = stack_[i];
      if (f.offered > f.names.size()) f.offered = f.names.size();
      while (f.offered > f.next) {
        Name& n = f.names[--f.offered];
        if (n.type != DT_DIR || n.name.empty()) continue;
        Entry e;
        e.name = n.name;
        e.path = Join(f.e.path, e.name);
        e.dir_fd = f.fd;
        e.depth = f.e.depth + 1;
        bool mount_root = false;
        e.stat_err = StatEntry(f.fd, e.name, &e.st, &mount_root);
        // Anything but a plain folder of this file system is left to its
        // turn, where the walk's own rules apply to it.
        if (e.stat_err != 0 || !S_ISDIR(e.st.st_mode) || e.st.st_dev != root_dev_ || mount_root) return true;
        if (o_.hand_off(e)) n.name.clear();
        return true;
      }
    }
    return false;
  }

  // Closes the finished folder on top and calls after_dir for it in its
  // parent, opening the parent again first when it was closed.
  void Pop() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    int parent_fd = base_fd_;
    if (!stack_.empty()) {
      Frame& p = stack_.back();
      if (p.fd < 0) {
        int fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino)) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          ::close(done.fd);
          s_.lost = true;
          Entry gone = p.e;
          gone.dir_fd = -1;
          ReportListError(gone, ESTALE);
          first_open_ = stack_.size();
          return;
        }
        p.fd = fd;
        first_open_ = stack_.size() - 1;
      }
      parent_fd = p.fd;
    }
    ::close(done.fd);
    if (first_open_ > stack_.size()) first_open_ = stack_.size();
    done.e.dir_fd = parent_fd;
    if (!Halted() && o_.after_dir) o_.after_dir(done.e);
  }

  const Options& o_;
  const Visitor& v_;
  Summary s_;
  dev_t root_dev_ = 0;
  int base_fd_ = AT_FDCWD;
  std::vector<Frame> stack_;
  size_t first_open_ = 0;
};

int OpenByElements(int root_fd, const std::string& rel, int* err) {
  struct stat rootSt {};
  if (::fstat(root_fd, &rootSt) != 0) {
    *err = errno;
    return -1;
  }
  int fd = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  std::string_view rest = rel;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      ::close(fd);
      *err = EXDEV;
      return -1;
    }
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) {
      *err = e;
      return -1;
    }
    struct statx sx {};
    if (::statx(next, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) {
      *err = errno;
      ::close(next);
      return -1;
    }
    bool root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (makedev(sx.stx_dev_major, sx.stx_dev_minor) != rootSt.st_dev || root) {
      ::close(next);
      *err = EXDEV;
      return -1;
    }
    fd = next;
  }
  return fd;
}

}  // namespace

int OpenPath(const std::string& path, int flags, mode_t mode) {
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags, mode);
  int dir = AT_FDCWD;
  size_t pos = 0;
  while (path.size() - pos >= PATH_MAX) {
    // The longest piece that still fits, cut at a separator.
    size_t cut = path.rfind('/', pos + PATH_MAX - 2);
    if (cut == std::string::npos || cut < pos) {
      if (dir != AT_FDCWD) ::close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    std::string piece = cut == 0 ? "/" : path.substr(pos, cut - pos);
    int next = piece.empty() ? dir : ::openat(dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int err = errno;
    if (next != dir && dir != AT_FDCWD) ::close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
    pos = cut + 1;
  }
  int fd = ::openat(dir, path.c_str() + pos, flags, mode);
  int err = errno;
  if (dir != AT_FDCWD) ::close(dir);
  errno = err;
  return fd;
}

int OpenForReading(int dir_fd, const std::string& name, int flags) {
  int fd = ::openat(dir_fd, name.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dir_fd, name.c_str(), flags);
  return fd;
}

int OpenPathForReading(const std::string& path, int flags) {
  int fd = OpenPath(path, flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = OpenPath(path, flags);
  return fd;
}

int StatAt(int dir_fd, const std::string& name, struct stat* st, bool* mount_root) {
  bool ignored = false;
  return StatEntry(dir_fd, name, st, mount_root ? mount_root : &ignored);
}

Summary Walk(const std::string& root, const Options& opts, const Visitor& visit) {
  return Walker(opts, visit).Run(AT_FDCWD, root, root);
}

Summary WalkAt(int dir_fd, const std::string& name, const std::string& path, const Options& opts,
               const Visitor& visit) {
  return Walker(opts, visit).Run(dir_fd, name, path);
}

namespace {

bool OwnedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Whether others than the owner can add, rename or remove entries: a
// world-writable folder, unless root owns it and its sticky bit keeps each
// entry to its owner.
bool OthersMayChange(const struct stat& st, bool stickyRootOk) {
  if ((st.st_mode & S_IWOTH) == 0) return false;
  return !(stickyRootOk && st.st_uid == 0 && (st.st_mode & S_ISVTX));
}

}  // namespace

int OpenTrusted(const std::string& folder, bool shared, int* err) {
  *err = 0;
  if (folder.empty() || folder.front() != '/') {
    *err = EINVAL;
    return -1;
  }
  // The elements still to walk, last first, so a link's target is pushed
  // on in front of what followed it.
  std::vector<std::string> todo;
  auto push = [&](std::string_view path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
      size_t slash = path.find('/', at);
      if (slash == std::string_view::npos) slash = path.size();
      if (slash > at) parts.emplace_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(folder);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  auto fail = [&](int e) {
    ::close(fd);
    *err = e;
    return -1;
  };
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    struct stat here {};
    if (::fstat(fd, &here) != 0) return fail(errno);
    if (!OwnedByUs(here) || OthersMayChange(here, true)) return fail(EPERM);
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      if (todo.empty() || ++links > 40) return fail(ELOOP);
      if (!OwnedByUs(st)) return fail(EPERM);
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(fd, name.c_str(), buf, sizeof buf);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return fail(n < 0 ? errno : ENAMETOOLONG);
      const std::string_view target(buf, static_cast<size_t>(n));
      if (target.front() == '/') {
        int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return fail(errno);
        ::close(fd);
        fd = root;
      }
      push(target);
      continue;
    }
    // ".." goes up from the folder reached so far: a link's relative target
    // may say it, and the folder above is then checked like any other.
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(errno);
    ::close(fd);
    fd = next;
  }
  struct stat self {};
  if (::fstat(fd, &self) != 0) return fail(errno);
  if (!OwnedByUs(self) || OthersMayChange(self, shared)) return fail(EPERM);
  return fd;
}

int OpenBeneath(int root_fd, const std::string& rel, int* err, bool useOpenat2) {
  *err = 0;
  if (!rel.empty() && rel.front() == '/') {
    *err = EXDEV;
    return -1;
  }
  if (useOpenat2 && rel.size() >= PATH_MAX) {
    // One call takes at most PATH_MAX bytes, and a scan lists folders far
    // deeper than that: the folder is reached a piece at a time, each piece
    // beneath the folder the one before reached, which holds every rule
    // across the cuts (a ".." can only climb less far).
    const size_t cut = rel.rfind('/', PATH_MAX - 2);
    if (cut == std::string::npos || cut == 0) {
      *err = ENAMETOOLONG;
      return -1;
    }
    int mid = OpenBeneath(root_fd, rel.substr(0, cut), err, useOpenat2);
    if (mid < 0) return -1;
    int fd = OpenBeneath(mid, rel.substr(cut + 1), err, useOpenat2);
    ::close(mid);
    return fd;
  }
  if (useOpenat2) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    const char* p = rel.empty() ? "." : rel.c_str();
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = ::syscall(SYS_openat2, root_fd, p, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename elsewhere raced the lookup; it is safe to ask again.
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ENOSYS || errno == E2BIG) break;
      *err = errno;
      return -1;
    }
    if (errno == EAGAIN) {
      *err = EAGAIN;
      return -1;
    }
  }
  return OpenByElements(root_fd, rel, err);
}

}  // namespace halvora::walk
