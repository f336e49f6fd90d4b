// Pieces shared by the engine's source files and nobody else.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "events/bus.h"
#include "tiering/daemon.h"

namespace halvora::tiering {

// The name a placeholder link adds to the file it stands for.
inline constexpr char kLinkSuffix[] = ".halvora.link";

// "/a/b" of "/a/b/c"; "/" for a top-level path.
inline std::string ParentPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// "c" of "/a/b/c", the whole of a path without a slash.
inline std::string LastName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Holds one inode's lock for a scope: the filesystem's when attached, else
// the engine's own.
class Daemon::InodeGuard {
 public:
  InodeGuard(Daemon& d, int64_t inode) : d_(d), inode_(inode) {
    if (d_.fs_) {
      d_.fs_->LockInode(inode_);
    } else {
      d_.localLocks_.Lock(inode_);
    }
  }
  ~InodeGuard() {
    if (d_.fs_) {
      d_.fs_->UnlockInode(inode_);
    } else {
      d_.localLocks_.Unlock(inode_);
    }
  }
  InodeGuard(const InodeGuard&) = delete;
  InodeGuard& operator=(const InodeGuard&) = delete;

 private:
  Daemon& d_;
  int64_t inode_;
};

// Holds a node's place among those whose cloud copy is being made, for a
// scope; waits first for another holder to finish.
class Daemon::CopyClaim {
 public:
  CopyClaim(Daemon& d, int64_t inode) : d_(d), inode_(inode) {
    std::unique_lock l(d_.makingMu_);
    d_.madeCv_.wait(l, [&] { return !d_.making_.contains(inode_); });
    d_.making_.insert(inode_);
  }
  ~CopyClaim() {
    {
      std::lock_guard l(d_.makingMu_);
      d_.making_.erase(inode_);
    }
    d_.madeCv_.notify_all();
  }
  CopyClaim(const CopyClaim&) = delete;
  CopyClaim& operator=(const CopyClaim&) = delete;

 private:
  Daemon& d_;
  int64_t inode_;
};

// What identifies one version of a blob's contents. The change time moves
// on every write, even one that restores the modification time.
struct BlobStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const BlobStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

inline BlobStamp StampOf(const struct stat& st) {
  BlobStamp b;
  b.exists = true;
  b.dev = st.st_dev;
  b.ino = st.st_ino;
  b.size = st.st_size;
  b.mtime = st.st_mtim;
  b.ctime = st.st_ctim;
  return b;
}

inline BlobStamp Stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return StampOf(st);
}

// The same for a path's own entry, a link not followed.
inline BlobStamp LStamp(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return StampOf(st);
}

// The offload's upload progress as "upload" events, thinned to steps of 2
// points or 250 ms (and always the first and the last), with the speed and
// time left the dashboard shows (offload_progress.cpp).
class OffloadProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  OffloadProgress(std::function<void(events::Event)> publish, std::string drivePath, std::string name,
                  Clock clock = {});
  void operator()(int64_t done, int64_t total);

 private:
  std::function<void(events::Event)> publish_;
  std::string path_;
  std::string name_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastAt_{};
  int last_ = -1;
};

// A drive path joined with one name.
inline std::string ChildPath(const std::string& parent, const std::string& name) {
  if (parent.empty() || parent == "/") return "/" + name;
  return parent + "/" + name;
}

// Where an offload's link at a watched file's place leads: the drive path
// under the mount path (links.cpp).
std::string LinkTarget(const std::string& mountPath, const std::string& drivePath);
// Whether a link's target leads to drivePath under some mount path, the one
// in use or one the drive had before.
bool LeadsToDrivePath(const std::string& target, const std::string& drivePath);

}  // namespace halvora::tiering
