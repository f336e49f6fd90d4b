/*
 * Resolves a restore path into a descriptor for the folder holding it, one component at a time,
 * and then acts on files only through such descriptors. OpenPlaceDir opens each component with
 * O_PATH and O_NOFOLLOW. A link is judged by its owner and then expanded by putting its target's
 * components ahead of the rest of the walk. GiveToFolderOwner and RemoveAt take an already open
 * descriptor, so no path name is resolved again.
 */
#include "tiering/place_dir.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "base/files.h"
#include "base/log.h"

namespace halvora::tiering {
namespace {

// The kernel's own limit on links followed while resolving one path.
constexpr int kMaxLinks = 40;

void PushFront(std::deque<std::string>& todo, const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

}  // namespace

base::Result<PlaceDir> OpenPlaceDir(const std::string& path) {
  const std::string clean = base::CleanPath(path);
  // The root has no holding folder or leaf, so it is refused along with empty and relative paths.
  if (clean.empty() || clean[0] != '/' || clean == "/") return base::Fail("not a place to restore to: " + path);
  const size_t slash = clean.rfind('/');
  PlaceDir out;
  out.leaf = clean.substr(slash + 1);
  // For example, "/home/u/f" gives leaf "f" and folder "/home/u", and "/f" gives folder "/".
  const std::string folder = slash == 0 ? "/" : clean.substr(0, slash);

  std::deque<std::string> todo;
  PushFront(todo, folder);
  UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) return base::FailErrno("open /", errno);
  const uid_t me = ::geteuid();
  int links = 0;
  std::string walked;  // for messages: the way as written, links included
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    walked += "/" + name;
    // With O_NOFOLLOW, an O_PATH open of a link yields the link itself, so fstat sees it and its
    // owner.
    UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return base::FailErrno("open " + walked, errno);
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return base::FailErrno("stat " + walked, errno);
    if (S_ISLNK(st.st_mode)) {
      // Read through the descriptor: the link judged is the link followed.
      if (st.st_uid != 0 && st.st_uid != me) {
        return base::Fail(base::Sprintf("%s is a link another user made; not writing through it", walked.c_str()));
      }
      // Counts links across the whole walk, so a loop of links ends in ELOOP.
      if (++links > kMaxLinks) return base::FailErrno("open " + walked, ELOOP);
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(next.get(), "", buf, sizeof buf);
      if (n < 0) return base::FailErrno("readlink " + walked, errno);
      const std::string target(buf, static_cast<size_t>(n));
      // An absolute target restarts from "/"; a relative one goes on from cur, the folder that
      // holds the link.
      if (!target.empty() && target[0] == '/') {
        cur = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!cur.ok()) return base::FailErrno("open /", errno);
      }
      PushFront(todo, target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return base::FailErrno("open " + walked, ENOTDIR);
    cur = std::move(next);
  }
  // A descriptor that can change the files it holds, not only name them.
  out.fd = UniqueFd(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd.ok()) return base::FailErrno("open " + folder, errno);
  if (::fstat(out.fd.get(), &out.st) != 0) return base::FailErrno("stat " + folder, errno);
  return out;
}

void GiveToFolderOwner(int fd, const struct stat& folder) {
  // Only root can give a file away, and a root-owned folder needs nothing changed.
  if (::geteuid() != 0 || folder.st_uid == 0) return;
  (void)::fchown(fd, folder.st_uid, folder.st_gid);
}

base::Status RemoveAt(int dir, const std::string& name, const std::string& shown) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // A folder makes unlinkat fail with EISDIR or EPERM, and only those errors lead on to emptying
  // it first.
  if (errno != EISDIR && errno != EPERM) return base::FailErrno("remove " + shown, errno);
  // O_NOFOLLOW makes this open fail if the name has become a link, rather than descending through
  // it.
  UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.ok()) return base::FailErrno("open " + shown, errno);
  // fdopendir owns the duplicate, so closedir leaves sub open for the removals below.
  DIR* d = ::fdopendir(::dup(sub.get()));
  if (!d) return base::FailErrno("open " + shown, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    if (auto s = RemoveAt(sub.get(), n, shown + "/" + n); !s) return s;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return base::FailErrno("remove " + shown, errno);
  return {};
}

}  // namespace halvora::tiering
