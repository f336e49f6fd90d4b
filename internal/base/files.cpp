/*
 * File and path helpers built on POSIX calls: whole-file read, atomic replace, recursive directory
 * creation, sorted listing, home and temporary directories, and recursive removal. Failures come
 * back as Status or Result carrying errno. CleanPath, JoinPath and PathsNest work on text alone,
 * while ResolveParents asks realpath about the disk.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace halvora::base {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A per-thread random suffix keeps temporary names from colliding. O_EXCL refuses a name that
  // already exists, and O_NOFOLLOW refuses a link in its place.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + ".tmp-" + std::to_string(rng() % 1000000000);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return FailErrno("create " + tmp, errno);
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return FailErrno("write " + tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced to disk before rename swaps the file in, so readers see either the old
  // content or the complete new one. Every failure removes the temporary file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return FailErrno("sync " + tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return FailErrno("rename " + tmp, e);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return FailErrno("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path", ErrorKind::kInvalid);
  std::string cur;
  size_t i = 0;
  // Each component is created in turn, so "/a/b" tries "/a" and then "/a/b"; empty components from
  // doubled slashes are skipped.
  if (path[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur.push_back('/');
      cur.append(path, i, j - i);
      if (::mkdir(cur.c_str(), mode) != 0) {
        int e = errno;
        struct stat st;
        // An existing entry is accepted only when it is a directory; a file in the way fails with
        // ENOTDIR.
        if (e != EEXIST || ::stat(cur.c_str(), &st) != 0) return FailErrno("mkdir " + cur, e);
        if (!S_ISDIR(st.st_mode)) return FailErrno("mkdir " + cur, ENOTDIR);
      }
    }
    i = j + 1;
  }
  return {};
}

void KeepAccessTime(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NOATIME)) (void)::fcntl(fd, F_SETFL, flags | O_NOATIME);
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  KeepAccessTime(::dirfd(d));
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir returns names in no set order, so they are sorted for a stable result.
  std::sort(names.begin(), names.end());
  return names;
}

std::string HomeDir() {
  // HOME wins when it is set and non-empty; otherwise the password database entry for the real
  // user ID is used, or empty when that fails.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return {};
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A .. removes the last kept name. At the root it is dropped, but in a relative path with
      // nothing to remove it stays, so "/../x" gives "/x" while "../x" stays "../x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp fills in the XXXXXX in place, which is why the buffer is writable and NUL-terminated.
  if (!::mkdtemp(buf.data())) return FailErrno("mkdtemp", errno);
  return std::string(buf.data());
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow symbolic links
  // A path that is already gone counts as removed, so calling twice succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::FromErrno("remove " + path, ec.value()));
  }
  return {};
}

std::string ResolveParents(std::string_view path) {
  const std::string clean = CleanPath(path);
  if (clean.empty() || clean[0] != '/' || clean == "/") return clean;
  // The deepest folder above the last component that exists carries the
  // links; what lies below it cannot hold any yet.
  std::string head = clean.substr(0, clean.rfind('/'));
  std::string tail = clean.substr(clean.rfind('/'));
  // Example: for /l/new/f, where /l is a link and new is missing, realpath fails on /l/new, so the
  // tail becomes /new/f. Then /l resolves, giving its target plus /new/f.
  while (!head.empty()) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return CleanPath(std::string(buf) + tail);
    auto slash = head.rfind('/');
    tail = head.substr(slash) + tail;
    head = head.substr(0, slash);
  }
  return clean;
}

bool PathsNest(std::string_view a, std::string_view b) {
  const std::string x = CleanPath(a), y = CleanPath(b);
  auto within = [](const std::string& inner, const std::string& outer) {
    // The root is handled apart because "/" plus "/" would never be a prefix; the slash boundary
    // keeps /c from containing /cache.
    return inner == outer || outer == "/" || inner.starts_with(outer + "/");
  };
  return within(x, y) || within(y, x);
}

}  // namespace halvora::base
