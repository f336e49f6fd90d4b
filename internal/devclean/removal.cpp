// One pass over the tree does the whole removal: a folder is opened up before
// it is listed, files and links are unlinked (and credited) as they are met,
// and a folder is removed once its entries are gone. Everything happens
// relative to the parent folder's descriptor, so no step passes through a
// symbolic link, and the walk stays on the file system of the removed path.
#include "devclean/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "devclean/disk_size.h"
#include "walk/walk.h"

namespace halvora::devclean {
namespace {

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

base::Status RemoveTree(const std::string& raw, const Job* job) {
  if (raw.empty()) return {};
  // Removing "." or ".." would take the caller's own surroundings.
  if (EndsWithDotElement(raw)) {
    return base::Fail("remove " + raw + ": invalid argument", base::ErrorKind::kInvalid);
  }
  // Cleaned so a trailing slash cannot turn a link into the folder it names.
  const std::string path = base::CleanPath(raw);

  // The walk keeps below its root on the root's own file system, so a root
  // that is itself a mount (a tmpfs dropped where a cache folder was, the
  // drive's mount point) would be emptied whole; it is refused instead.
  struct stat rootSt {};
  bool rootIsMount = false;
  if (walk::StatAt(AT_FDCWD, path, &rootSt, &rootIsMount) == 0 && rootIsMount) {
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
  o.after_dir = [&](const walk::Entry& e) {
    if (::unlinkat(e.dir_fd, e.name.c_str(), AT_REMOVEDIR) != 0) note(e.path, errno);
  };
  auto s = walk::Walk(path, o, [&](const walk::Entry& e) {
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
    int64_t bytes = diskBytes(e.st);
    if (::unlinkat(e.dir_fd, e.name.c_str(), 0) == 0) {
      if (job) job->Add(bytes);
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
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace

base::Status RemoveTracked(const std::string& path, const Job& j) {
  return RemoveTree(path, j ? &j : nullptr);
}

base::Status Remove(const std::string& path) { return RemoveTree(path, nullptr); }

}  // namespace halvora::devclean
