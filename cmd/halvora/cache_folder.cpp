// The walk goes down from its first folder one name at a time through
// folder descriptors, never following a link, and checks what it holds
// open: a folder renamed or swapped between the check and the next step
// cannot send it elsewhere.
#include "cmd/halvora/cache_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "cmd/halvora/home_owner.h"

namespace halvora::cmd {
namespace {

std::vector<std::string> Names(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Why the folder at path (held open, its status st) cannot be trusted, or
// nothing. isCache: the cache folder itself rather than a folder above it.
base::Status CheckFolder(const std::string& cache, const std::string& path, const struct stat& st, uid_t euid,
                         bool isCache) {
  const std::string who = isCache ? "cache folder " + path : "cache folder " + cache + ": " + path + " above it";
  if (!S_ISDIR(st.st_mode)) return base::FailErrno("mkdir " + path, ENOTDIR);
  const bool ownerOk = isCache ? st.st_uid == euid : (st.st_uid == euid || st.st_uid == 0);
  if (!ownerOk) {
    return base::Fail(
        base::Error(who + " belongs to " + UserName(st.st_uid) + ", not to " + UserName(euid) +
                        (isCache ? "; use a folder of your own" : "; keep the cache in folders of your own"),
                    base::ErrorKind::kPermission, 0, kUnsafeCacheFolder));
  }
  const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Like /tmp: everyone may write, but only an entry's owner may rename or
  // remove it.
  const bool stickyRoot = !isCache && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if (shared && !stickyRoot) {
    return base::Fail(base::Error(who + " is writable by others; run chmod go-w " + path, base::ErrorKind::kPermission,
                                  0, kUnsafeCacheFolder));
  }
  return {};
}

}  // namespace

base::Status PrepareCacheFolder(const std::string& cacheIn, const std::string& homeIn, uid_t euid) {
  std::string cache = cacheIn;
  if (!cache.starts_with("/")) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return base::FailErrno("cache folder " + cacheIn, errno);
    cache = base::JoinPath(cwd, cache);
  }
  cache = base::CleanPath(cache);
  const std::string home = homeIn.empty() ? "" : base::CleanPath(homeIn);

  // Inside an existing home the walk starts at the home, which may itself
  // be a link an administrator made; elsewhere it starts at /.
  std::string at = "/";
  std::string_view rest = cache;
  Fd dir;
  if (!home.empty() && home != "/" && cache.starts_with(home + "/")) {
    dir.fd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) {
      at = home;
      rest = std::string_view(cache).substr(home.size());
    }
  }
  if (dir.fd < 0) dir.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return base::FailErrno("open " + at, errno);

  const std::vector<std::string> names = Names(rest);
  struct stat st;
  if (::fstat(dir.fd, &st) != 0) return base::FailErrno("stat " + at, errno);
  if (auto s = CheckFolder(cache, at, st, euid, names.empty()); !s) return s;

  std::string path = at;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bool last = i + 1 == names.size();
    path = base::JoinPath(path, name);
    if (name == "..") {
      return base::Fail(base::Error("cache folder " + cache + ": " + path + " goes up; give the folder's own path",
                                    base::ErrorKind::kInvalid, 0, kUnsafeCacheFolder));
    }
    if (::mkdirat(dir.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::FailErrno("mkdir " + path, errno);
    }
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return base::Fail(
          base::Error((last ? "cache folder " + path : "cache folder " + cache + ": " + path + " above it") +
                          " is a symbolic link; use a real folder",
                      base::ErrorKind::kPermission, 0, kUnsafeCacheFolder));
    }
    Fd next;
    next.fd = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next.fd < 0) {
      if (errno == ELOOP) {
        return base::Fail(base::Error("cache folder " + path + " is a symbolic link; use a real folder",
                                      base::ErrorKind::kPermission, 0, kUnsafeCacheFolder));
      }
      if (errno == ENOTDIR) {
        return base::FailErrno("mkdir " + path, ENOTDIR);
      }
      return base::FailErrno("open " + path, errno);
    }
    if (::fstat(next.fd, &st) != 0) return base::FailErrno("stat " + path, errno);
    if (auto s = CheckFolder(cache, path, st, euid, last); !s) return s;
    std::swap(dir.fd, next.fd);
  }
  return {};
}

}  // namespace halvora::cmd
