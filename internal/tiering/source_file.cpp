/*
 * Opens the file an offload will read so that it is reached from its watched folder without
 * following a link on the way, and is checked to be the file the scan recorded. SplitCandidatePath
 * turns a candidate's path into the root and relative path that OpenSourceFile takes, and
 * HomeOwner gives a uid to compare the file's owner against. OpenSourceFile first lstats the entry
 * by name, then opens it without following a link and checks the open descriptor again with fstat,
 * because the name may change between those two steps.
 */
#include "tiering/source_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "devclean/home.h"
#include "walk/walk.h"

namespace halvora::tiering {

// Uses stat, which follows links, so a home reached through a link reports its target's owner; a
// missing cacheHome hook, an empty or relative path, or a failed stat falls back to the effective
// uid.
uid_t HomeOwner() {
  const std::string home = devclean::cacheHome ? devclean::cacheHome() : std::string();
  struct stat st;
  if (!home.empty() && home.front() == '/' && ::stat(home.c_str(), &st) == 0) return st.st_uid;
  return ::geteuid();
}

std::pair<std::string, std::string> SplitCandidatePath(const std::string& path, const std::string& rel) {
  // Example: path "/w/Docs/a/b" with rel "a/b" gives {"/w/Docs", "a/b"}; the size test keeps the
  // root part non-empty.
  if (!rel.empty() && rel.front() != '/' && path.size() > rel.size() + 1 && path.ends_with("/" + rel)) {
    return {path.substr(0, path.size() - rel.size() - 1), rel};
  }
  // A record that does not say its watched folder: only its own folder is
  // known to hold it.
  const size_t slash = path.rfind('/');
  // A path like "/x" (slash at 0) or "/w/" (nothing after the slash) yields two empty strings.
  if (path.empty() || path.front() != '/' || slash == 0 || slash + 1 >= path.size()) return {};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

base::Result<SourceFile> OpenSourceFile(const std::string& root, const std::string& rel,
                                        const ScannedIdentity& scanned, uid_t owner) {
  const std::string shown = base::JoinPath(root, rel);
  const size_t slash = rel.rfind('/');
  SourceFile out;
  out.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string between = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  if (root.empty() || root.front() != '/' || out.name.empty() || out.name == "." || out.name == "..") {
    return base::Fail("not a file to offload: " + shown, base::ErrorKind::kInvalid);
  }

  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.ok()) return base::FailErrno("open " + root, errno);
  int err = 0;
  out.dir = UniqueFd(walk::OpenBeneath(rootFd.get(), between, &err));
  if (!out.dir.ok()) {
    // A folder on the way turned into a link or a mount: not where the scan looked.
    if (err == ELOOP || err == EXDEV || err == ENOTDIR) return base::Fail(kErrChangedSinceScan);
    return base::FailErrno("open " + shown, err);
  }

  struct stat entry;
  if (::fstatat(out.dir.get(), out.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::FailErrno("lstat " + shown, errno);
  }
  if (S_ISLNK(entry.st_mode)) return base::FailErrno("open " + shown, ELOOP);
  if (!S_ISREG(entry.st_mode)) return base::Fail(kErrNotRegular);
  const ScannedIdentity seen = scanned.ino != 0 ? scanned : ScannedIdentity{entry.st_dev, entry.st_ino};

  // O_NONBLOCK: a pipe put in the file's place must not hang the offload.
  out.fd = UniqueFd(
      ::openat(out.dir.get(), out.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!out.fd.ok()) {
    if (errno == ELOOP) return base::Fail(kErrChangedSinceScan);
    return base::FailErrno("open " + shown, errno);
  }
  if (::fstat(out.fd.get(), &out.st) != 0) return base::FailErrno("stat " + shown, errno);
  if (!S_ISREG(out.st.st_mode)) return base::Fail(kErrNotRegular);
  // With a scanned ino of 0 this compares against the lstat just taken, so it only catches a swap
  // between that lstat and the open.
  if (out.st.st_dev != seen.dev || out.st.st_ino != seen.ino) return base::Fail(kErrChangedSinceScan);
  if (out.st.st_uid != owner) return base::Fail(kErrNotOwners);
  // Reads go on blocking: O_NONBLOCK was only for the open.
  int fl = ::fcntl(out.fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(out.fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return out;
}

}  // namespace halvora::tiering
