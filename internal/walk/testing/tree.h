// The scratch tree every disk tool's tests build on: a fresh temporary
// folder, files, folders, links and fifos made by path relative to it (with
// their parent folders), and a clean-up that first undoes the permission
// changes a test left behind, so even a tree of locked folders goes away.
// A fake home folder and a fake system root are two folders of one tree.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/files.h"
#include "walk/walk.h"

namespace halvora::walk::testing {

// Each makes the missing folders above path and gives path back.
inline std::string File(const std::string& path, std::string_view data = "x", mode_t mode = 0644) {
  (void)base::MakeDirs(base::CleanPath(path + "/.."), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd >= 0) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
  }
  return path;
}
inline std::string Sized(const std::string& path, size_t bytes, char fill = 'x') {
  return File(path, std::string(bytes, fill));
}
// The folder gets exactly mode, whatever the umask.
inline std::string Dir(const std::string& path, mode_t mode = 0755) {
  (void)base::MakeDirs(path, 0755);
  ::chmod(path.c_str(), mode);
  return path;
}
inline std::string Link(const std::string& path, const std::string& target) {
  (void)base::MakeDirs(base::CleanPath(path + "/.."), 0755);
  (void)::symlink(target.c_str(), path.c_str());
  return path;
}
// A chain of depth folders named dir below at, each holding a file of
// fileBytes named file; made through descriptors, since the path of its
// deepest folder is far longer than PATH_MAX. False when a step failed.
inline bool DeepChain(const std::string& at, int depth, const std::string& dir = "d",
                      const std::string& file = "f", size_t fileBytes = 1) {
  (void)base::MakeDirs(at, 0755);
  int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string data(fileBytes, 'x');
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    int f = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool wrote = f >= 0 && ::write(f, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    if (f >= 0) ::close(f);
    int next = (wrote && ::mkdirat(fd, dir.c_str(), 0755) == 0)
                   ? ::openat(fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                   : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The deepest folder of a chain DeepChain made, open (-1 when the chain is
// shorter), reached one folder at a time.
inline int OpenChainBottom(const std::string& at, int depth, const std::string& dir = "d") {
  int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    int next = ::openat(fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// The path of that folder, longer than PATH_MAX for a deep chain: fit for
// comparing with what a walk reports, not for opening.
inline std::string ChainPath(const std::string& at, int depth, const std::string& dir = "d") {
  std::string p = at;
  for (int i = 0; i < depth; ++i) p += "/" + dir;
  return p;
}

// Without following a last link.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The same by path relative to a temporary folder of its own.
class TempTree {
 public:
  explicit TempTree(const std::string& prefix = "hv-tree-") {
    auto d = base::MakeTempDir(prefix);
    if (d) root_ = *d;
  }
  ~TempTree() {
    if (root_.empty()) return;
    Walk(root_, {}, [](const Entry& e) {
      if (e.IsDir()) ::fchmodat(e.dir_fd, e.name.c_str(), 0700, 0);
      return Action::kContinue;
    });
    (void)base::RemoveAll(root_);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // False when the temporary folder could not be made.
  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  // rel under the tree; "" is the tree itself.
  std::string Path(std::string_view rel) const { return rel.empty() ? root_ : base::JoinPath(root_, rel); }

  std::string File(std::string_view rel, std::string_view data = "x", mode_t mode = 0644) const {
    return testing::File(Path(rel), data, mode);
  }
  std::string Sized(std::string_view rel, size_t bytes, char fill = 'x') const {
    return testing::Sized(Path(rel), bytes, fill);
  }
  std::string Dir(std::string_view rel, mode_t mode = 0755) const { return testing::Dir(Path(rel), mode); }
  std::string Link(std::string_view rel, const std::string& target) const {
    return testing::Link(Path(rel), target);
  }
  bool Exists(std::string_view rel) const { return testing::Exists(Path(rel)); }

 private:
  std::string root_;
};

}  // namespace halvora::walk::testing
