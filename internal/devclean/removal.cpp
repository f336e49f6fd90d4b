// One pass over the tree does the whole removal: a folder is opened up before
// it is listed, files and links are unlinked (and credited) as they are met,
// and a folder is removed once its entries are gone. Everything happens
// relative to a folder descriptor reached from the item's place without a
// link, so no step passes through a symbolic link, and the walk stays on the
// file system of the removed path.
#include "devclean/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "devclean/disk_size.h"
#include "devclean/home.h"
#include "walk/walk.h"

namespace halvora::devclean {
namespace {

// A descriptor closed when the removal ends, however it ends.
struct Fd {
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool EndsWithDotElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last == "." || last == "..";
}

// The owner needs read to list a folder, search to reach its entries and
// write to unlink them; a folder lacking any of the three keeps its contents.
void OpenUp(const walk::Entry& e) {
  mode_t mode = e.st.st_mode & 07777;
  if ((mode & 0700) == 0700) return;
  ::fchmodat(e.dir_fd, e.name.c_str(), (mode & 0777) | 0700, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

base::Result<int> OpenParent(const std::string& raw) {
  const std::string path = base::CleanPath(raw);
  if (path.empty() || path.front() != '/' || path == "/") {
    return base::Fail("open the folder of " + raw + ": not an absolute path", base::ErrorKind::kInvalid);
  }
  std::string home = cacheHome ? cacheHome() : std::string();
  if (!home.empty()) home = base::CleanPath(home);
  if (!home.empty() && path == home) {
    return base::Fail(path + ": the home folder itself", base::ErrorKind::kInvalid);
  }
  const size_t slash = path.rfind('/');
  return OpenFolderBeneath(home, slash == 0 ? "/" : path.substr(0, slash), false, "remove " + path);
}

base::Result<int> OpenFolderBeneath(const std::string& rawAnchor, const std::string& rawFolder, bool make,
                                    const std::string& what) {
  const std::string folder = base::CleanPath(rawFolder);
  if (folder.empty() || folder.front() != '/') {
    return base::Fail(what + ": " + rawFolder + " is not an absolute path", base::ErrorKind::kInvalid);
  }
  // The place the walk starts from: the anchor (the home) for what lies in
  // it, since its user can change anything below it; else "/".
  const std::string anchor = rawAnchor.empty() || rawAnchor.front() != '/' ? "" : base::CleanPath(rawAnchor);
  std::string from = folder, between;
  if (!anchor.empty() && anchor != "/" && (folder == anchor || folder.starts_with(anchor + "/"))) {
    from = anchor;
    between = folder.size() > anchor.size() ? folder.substr(anchor.size() + 1) : std::string();
  }
  int err = 0;
  if (from == folder && anchor != folder) {
    if (make) {
      if (auto made = base::MakeDirs(folder, 0755); !made) return base::Fail(made.error().Wrap(what));
    }
    // Outside the home the folder is reached from "/" through what only
    // root or this user can change, so a link put in place of a folder
    // (a user's cache folder swapped after a scan, a folder in a shared
    // one) leads nowhere; a sticky /tmp may hold it, its entries being the
    // caller's to check.
    int fd = walk::OpenTrusted(folder, true, &err);
    if (fd >= 0) return fd;
    if (err == ELOOP || err == EPERM || err == ENOTDIR) {
      base::Logf("%s: skipped: %s is %s", what.c_str(), folder.c_str(),
                 err == EPERM ? "reached through a folder or link another user could change"
                              : "no longer a plain folder of its own");
      return base::Fail(ErrSkipped.Wrap(what));
    }
    return base::Fail(base::Error::FromErrno(what, err));
  }
  Fd anchorFd(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!anchorFd) return base::Fail(base::Error::FromErrno(what, errno));
  int fd = walk::OpenBeneath(anchorFd.get(), between, &err);
  if (fd < 0 && err == ENOENT && make) {
    // Made one folder at a time below the last one reached, each given to
    // the anchor's owner when a root daemon makes it in a user's tree.
    struct stat anchorSt {};
    (void)::fstat(anchorFd.get(), &anchorSt);
    size_t at = 0;
    while (at < between.size()) {
      size_t slash = between.find('/', at);
      if (slash == std::string::npos) slash = between.size();
      const std::string upTo = between.substr(0, at == 0 ? 0 : at - 1);
      const std::string name = between.substr(at, slash - at);
      Fd parent(walk::OpenBeneath(anchorFd.get(), upTo, &err));
      if (!parent) break;
      if (::mkdirat(parent.get(), name.c_str(), 0755) == 0) {
        if (::geteuid() == 0 && anchorSt.st_uid != 0) {
          (void)::fchownat(parent.get(), name.c_str(), anchorSt.st_uid, anchorSt.st_gid, AT_SYMLINK_NOFOLLOW);
        }
      } else if (errno != EEXIST) {
        err = errno;
        break;
      }
      at = slash + 1;
    }
    fd = walk::OpenBeneath(anchorFd.get(), between, &err);
  }
  if (fd >= 0) return fd;
  if (err == ELOOP || err == EXDEV || err == ENOTDIR) {
    base::Logf("%s: skipped: %s/%s is no longer a plain folder of its own", what.c_str(), from.c_str(),
               between.c_str());
    return base::Fail(ErrSkipped.Wrap(what));
  }
  return base::Fail(base::Error::FromErrno(what, err));
}

namespace {

base::Status RemoveTree(const std::string& raw, const Job* job, Released* got, const FileIDs* held) {
  if (raw.empty()) return {};
  // Removing "." or ".." would take the caller's own surroundings.
  if (EndsWithDotElement(raw)) {
    return base::Fail("remove " + raw + ": invalid argument", base::ErrorKind::kInvalid);
  }
  // Cleaned so a trailing slash cannot turn a link into the folder it names.
  const std::string path = base::CleanPath(raw);
  if (path == "/") return base::Fail("remove /: invalid argument", base::ErrorKind::kInvalid);

  const std::string name = path.substr(path.rfind('/') + 1);
  auto opened = OpenParent(path);
  if (!opened) {
    if (opened.error().kind() == base::ErrorKind::kNotFound) return {};  // its folder is gone, and it with it
    return base::Fail(opened.error());
  }
  Fd parentFd(*opened);

  // The walk keeps below its root on the root's own file system, so a root
  // that is itself a mount (a tmpfs dropped where a cache folder was, the
  // drive's mount point) would be emptied whole; it is refused instead.
  struct stat rootSt {};
  bool rootIsMount = false;
  if (walk::StatAt(parentFd.get(), name, &rootSt, &rootIsMount) == 0 && rootIsMount) {
    return base::Fail(base::Error("remove " + path + ": " + path + " is another mounted file system; left alone",
                                  ErrOtherFileSystem.kind(), 0, ErrOtherFileSystem.code()));
  }

  std::optional<base::Error> first;
  auto note = [&](const std::string& p, int err) {
    if (err == ENOENT || first) return;
    first = base::Error::FromErrno("remove " + p, err);
  };

  walk::Options o;
  o.one_file_system = true;
  o.on_mount_skipped = [&](const std::string& m) {
    base::Logf("remove %s: left %s alone: another file system is mounted there", path.c_str(),
               m.c_str());
  };
  // Counted as each entry goes, from its record taken just before: names of
  // one file met earlier in this removal are gone by then, so its last name
  // here is the one that finds a link count of 1.
  auto credit = [&](const struct stat& st) {
    int64_t bytes = diskBytes(st);
    if (!S_ISDIR(st.st_mode) && held && held->contains(IDOf(st))) {
      if (got) got->pending += bytes;
    } else if (got) {
      got->freed += bytes;
    }
    if (job) job->Add(bytes);
  };
  o.after_dir = [&](const walk::Entry& e) {
    struct stat st {};
    const bool known = ::fstatat(e.dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (::unlinkat(e.dir_fd, e.name.c_str(), AT_REMOVEDIR) != 0) {
      note(e.path, errno);
    } else if (known) {
      credit(st);
    }
  };
  auto s = walk::WalkAt(parentFd.get(), name, path, o, [&](const walk::Entry& e) {
    if (e.stat_err) {
      note(e.path, e.stat_err);
      return walk::Action::kContinue;
    }
    if (e.list_err) {
      note(e.path, e.list_err);
      return walk::Action::kContinue;
    }
    if (e.IsDir()) {
      OpenUp(e);
      return walk::Action::kContinue;
    }
    // A file that keeps another name gives nothing back when this one goes.
    struct stat st {};
    const bool last = ::fstatat(e.dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_nlink <= 1;
    if (::unlinkat(e.dir_fd, e.name.c_str(), 0) == 0) {
      if (last) credit(st);
    } else {
      note(e.path, errno);
    }
    return walk::Action::kContinue;
  });

  if (!s.mounts_skipped.empty()) {
    return base::Fail(base::Error(
        "remove " + path + ": " + s.mounts_skipped.front() +
            " is another mounted file system; left alone",
        ErrOtherFileSystem.kind(), 0, ErrOtherFileSystem.code()));
  }
  if (s.lost) return base::Fail(ErrSkipped.Wrap("remove " + path + ": the tree moved while it was removed"));
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace

base::Status RemoveTracked(const std::string& path, const Job& j) {
  return RemoveTree(path, j ? &j : nullptr, nullptr, nullptr);
}

base::Status RemoveTracked(const std::string& path, const Job& j, Released* got, const FileIDs* held) {
  return RemoveTree(path, j ? &j : nullptr, got, held);
}

base::Status Remove(const std::string& path) { return RemoveTree(path, nullptr, nullptr, nullptr); }

}  // namespace halvora::devclean
