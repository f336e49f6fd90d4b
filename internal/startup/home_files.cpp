#include "startup/home_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "devclean/removal.h"
#include "startup/startup.h"

namespace halvora::startup {

std::string Home() {
  std::string h = home ? home() : std::string();
  return !h.empty() && h[0] == '/' ? base::CleanPath(h) : std::string();
}

namespace {

// Whether someone may use an inode with the given bits: as its owner, or as
// anybody. A right given only to a group is not counted: which groups the
// owner is in is not asked, so the answer errs toward no.
bool Allowed(const struct stat& st, uid_t who, mode_t ownerBit, mode_t otherBit) {
  return st.st_uid == who ? (st.st_mode & ownerBit) != 0 : (st.st_mode & otherBit) != 0;
}

// Whether the home's owner could read the file open at fd on their own:
// the file readable to them and every folder above it searchable. A daemon
// of that user (or one with no home) has no rights to lend, so anything it
// could open the user could too.
bool OwnerCouldRead(int fd) {
  const std::string h = Home();
  struct stat homeSt {};
  if (h.empty() || ::stat(h.c_str(), &homeSt) != 0) return false;
  const uid_t owner = homeSt.st_uid;
  if (::geteuid() == owner) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !Allowed(st, owner, S_IRUSR, S_IROTH)) return false;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return false;
  std::string path(buf, static_cast<size_t>(n));
  while (path.size() > 1) {
    path = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
    struct stat dir {};
    if (::stat(path.c_str(), &dir) != 0 || !Allowed(dir, owner, S_IXUSR, S_IXOTH)) return false;
  }
  return true;
}

}  // namespace

HeldFolder& HeldFolder::operator=(HeldFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<HeldFolder> OpenUserFolder(const std::string& path, bool make) {
  auto fd = devclean::OpenFolderBeneath(Home(), path, make, "open " + path);
  if (!fd) {
    if (fd.error().Is(devclean::ErrSkipped)) {
      return base::Fail(base::Error(path + " is a link or another file system, not a folder of your own; left alone",
                                    base::ErrorKind::kPermission, 0, devclean::ErrSkipped.code()));
    }
    return base::Fail(fd.error());
  }
  return HeldFolder(*fd);
}

std::vector<std::string> NamesIn(const HeldFolder& dir) {
  std::vector<std::string> names;
  int copy = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  base::KeepAccessTime(copy);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> ReadSmallIn(const HeldFolder& dir, const std::string& name, bool followLink,
                                       size_t maxBytes) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  // O_NONBLOCK: a pipe standing at the name must not hang a scan.
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP && followLink) {
    fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 && !OwnerCouldRead(fd)) {
      ::close(fd);
      return std::nullopt;
    }
  }
  return ReadSmallOpened(fd, maxBytes);
}

std::optional<std::string> ReadSmallOpened(int fd, size_t maxBytes) {
  if (fd < 0) return std::nullopt;
  base::KeepAccessTime(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(maxBytes)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd, out.data(), out.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Status WriteReplacingIn(const HeldFolder& dir, const std::string& name, const std::string& text,
                              const std::string& shown) {
  const std::string tmp = name + ".halvora-tmp";
  (void)::unlinkat(dir.get(), tmp.c_str(), 0);
  int fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::FailErrno("write " + shown, errno);
  auto fail = [&](int e) {
    ::close(fd);
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return base::FailErrno("write " + shown, e);
  };
  // A root daemon writing in a user's folder leaves the file the folder
  // owner's, as one they wrote themselves.
  struct stat folder {};
  if (::geteuid() == 0 && ::fstat(dir.get(), &folder) == 0 && folder.st_uid != 0) {
    (void)::fchown(fd, folder.st_uid, folder.st_gid);
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return base::FailErrno("write " + shown, e);
  }
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return base::FailErrno("write " + shown, e);
  }
  return {};
}

base::Status RemoveUserFile(const std::string& raw) {
  const std::string path = base::CleanPath(raw);
  const size_t slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash + 1 >= path.size()) {
    return base::Fail("remove " + raw + ": not a file path", base::ErrorKind::kInvalid);
  }
  auto dir = OpenUserFolder(slash == 0 ? "/" : path.substr(0, slash));
  if (!dir) return base::Fail(dir.error().Wrap("remove " + path));
  if (::unlinkat(dir->get(), path.substr(slash + 1).c_str(), 0) != 0) return base::FailErrno("remove " + path, errno);
  return {};
}

}  // namespace halvora::startup
