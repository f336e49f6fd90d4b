// Depth-first walk over descriptors: every folder is opened relative to its
// parent with O_NOFOLLOW, so no step of the walk ever passes through a
// symbolic link, and statx tells mount roots apart even where a bind mount
// shares the device of the folder it sits in.
#include "walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

class Walker {
 public:
  Walker(const Options& o, const Visitor& v) : o_(o), v_(v) {}

  Summary Run(const std::string& root) {
    Entry e;
    e.path = root;
    e.name = root;
    e.dir_fd = AT_FDCWD;
    bool mount_root = false;
    e.stat_err = StatEntry(AT_FDCWD, root, &e.st, &mount_root);
    root_dev_ = e.st.st_dev;
    Visit(e);
    return std::move(s_);
  }

 private:
  bool Halted() const { return s_.cancelled || s_.stopped; }

  void Visit(const Entry& e) {
    if (o_.ctx.Done()) {
      s_.cancelled = true;
      return;
    }
    Action act = v_(e);
    if (act == Action::kStop) {
      s_.stopped = true;
      return;
    }
    if (!e.IsDir()) return;
    if (act == Action::kContinue) List(e);
    if (!Halted() && o_.after_dir) o_.after_dir(e);
  }

  void ReportListError(const Entry& e, int err) {
    Entry failed = e;
    failed.list_err = err;
    if (v_(failed) == Action::kStop) s_.stopped = true;
  }

  void List(const Entry& e) {
    int fd = ::openat(e.dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ReportListError(e, errno);
      return;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int err = errno;
      ::close(fd);
      ReportListError(e, err);
      return;
    }
    std::vector<std::string> names;
    int read_err = 0;
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(d);
      if (!de) {
        read_err = errno;
        break;
      }
      if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
      names.emplace_back(de->d_name);
    }
    std::sort(names.begin(), names.end());
    if (read_err != 0) ReportListError(e, read_err);

    for (const auto& name : names) {
      if (Halted()) break;
      Entry child;
      child.path = Join(e.path, name);
      child.name = name;
      child.dir_fd = ::dirfd(d);
      child.depth = e.depth + 1;
      bool mount_root = false;
      child.stat_err = StatEntry(child.dir_fd, name, &child.st, &mount_root);
      if (o_.one_file_system && child.stat_err == 0 &&
          (child.st.st_dev != root_dev_ || mount_root)) {
        s_.mounts_skipped.push_back(child.path);
        if (o_.on_mount_skipped) o_.on_mount_skipped(child.path);
        continue;
      }
      Visit(child);
    }
    ::closedir(d);
  }

  const Options& o_;
  const Visitor& v_;
  Summary s_;
  dev_t root_dev_ = 0;
};

}  // namespace

int StatAt(int dir_fd, const std::string& name, struct stat* st, bool* mount_root) {
  bool ignored = false;
  return StatEntry(dir_fd, name, st, mount_root ? mount_root : &ignored);
}

Summary Walk(const std::string& root, const Options& opts, const Visitor& visit) {
  return Walker(opts, visit).Run(root);
}

}  // namespace halvora::walk
