// Writing, checking and unpacking folder archives.
//
// Packing builds each header from the walk's own lstat (numeric owner, mode,
// modification time, empty owner names, no extended attributes), so what
// other tar readers see is exactly what the folder held. libarchive pads or
// cuts a file's data to its header's size without a word; a file that grows
// or shrinks while it is read therefore fails the packing here, or the
// archive would verify with wrong contents.
//
// Unpacking treats the archive as outside input: it lives in a cloud folder
// others may write to. Every folder, link and file is made relative to a
// descriptor of the destination, and no link is ever followed on the way,
// so a link entry followed by entries "through" it cannot write elsewhere.
// A hard-link entry may only give a second name to a file the same unpack
// created, or it could hand out any file the daemon can reach.
#include "tiering/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "devclean/artifact_rules.h"
#include "devclean/removal.h"
#include "tiering/internal.h"
#include "tiering/place_dir.h"
#include "walk/walk.h"

namespace halvora::tiering {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr auto kBytesReportEvery = std::chrono::milliseconds(300);

struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using WriteArchive = std::unique_ptr<archive, ArchiveWriteDeleter>;
using ReadArchive = std::unique_ptr<archive, ArchiveReadDeleter>;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

base::Error ArchiveError(archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  std::string text(what);
  if (msg && *msg) {
    text += text.empty() ? "" : ": ";
    text += msg;
  }
  return base::Error(text, base::KindFromErrno(archive_errno(a)), archive_errno(a));
}

bool IsArtifact(const walk::Entry& e, bool keepAll) {
  if (keepAll || e.depth == 0 || !e.IsDir()) return false;
  return devclean::IsArtifactDirAt(e.dir_fd, e.name).first;
}

std::string RelOf(const walk::Entry& e, const std::string& root) {
  if (e.depth == 0) return "";
  return e.path.substr(root.size() + (root == "/" ? 0 : 1));
}

PackedEntry PackedOf(const struct stat& st) {
  PackedEntry p;
  p.kind = st.st_mode & S_IFMT;
  p.size = st.st_size;
  p.mtime = st.st_mtim;
  p.ctime = st.st_ctim;
  p.ino = st.st_ino;
  return p;
}

// Why an entry of this kind has no place in an archive or is not unpacked.
std::string KindReason(mode_t kind) {
  switch (kind) {
    case S_IFIFO:
      return "FIFO";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
    case S_IFBLK:
      return "device node";
    default:
      return "unsupported entry";
  }
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Copies exactly the header's size of the file's data into the archive;
// anything else means the file changed under the packing.
base::Status CopyFileData(archive* a, const walk::Entry& e, std::optional<uid_t> owner, std::vector<char>& buf,
                          int64_t* done, const std::function<void()>& onChunk) {
  Fd fd(::openat(e.dir_fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.ok() && errno == ELOOP) return base::Fail(base::Sprintf("%s was replaced while being packed", e.path.c_str()));
  if (!fd.ok()) return base::FailErrno("open " + e.path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::FailErrno("stat " + e.path, errno);
  if (st.st_ino != e.st.st_ino || st.st_dev != e.st.st_dev || !S_ISREG(st.st_mode)) {
    return base::Fail(base::Sprintf("%s was replaced while being packed", e.path.c_str()));
  }
  // A file of someone else's (a root-only file hard-linked in) would be
  // handed to the home's owner through the cloud.
  if (owner && st.st_uid != *owner) {
    return base::Fail(base::Sprintf("%s belongs to another user; the folder was not archived", e.path.c_str()));
  }
  int64_t left = e.st.st_size;
  while (true) {
    // One byte past the header's size tells a grown file apart.
    size_t want = left > 0 ? static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))) : 1;
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + e.path, errno);
    }
    if (n == 0) break;
    if (left == 0) return base::Fail(base::Sprintf("%s grew while being packed", e.path.c_str()));
    la_ssize_t w = archive_write_data(a, buf.data(), static_cast<size_t>(n));
    if (w < 0) return base::Fail(ArchiveError(a, "write " + e.path));
    left -= n;
    *done += n;
    onChunk();
  }
  if (left != 0) return base::Fail(base::Sprintf("%s shrank while being packed", e.path.c_str()));
  return {};
}

// The archive's bytes go to its file with the disk writing behind them: a
// window is handed to writeback as soon as it fills, and the one before it
// is waited for, so the flush at the end finds little left instead of the
// whole archive.
struct ArchiveSink {
  static constexpr int64_t kWindow = 8 << 20;
  int fd = -1;
  int64_t total = 0;
  int64_t started = 0;
  int64_t waited = 0;

  static la_ssize_t Write(archive* a, void* self, const void* data, size_t n) {
    auto* s = static_cast<ArchiveSink*>(self);
    const char* p = static_cast<const char*>(data);
    size_t left = n;
    while (left > 0) {
      ssize_t w = ::write(s->fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        archive_set_error(a, errno, "write: %s", std::strerror(errno));
        return -1;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    s->total += static_cast<int64_t>(n);
    s->writeBehind();
    return static_cast<la_ssize_t>(n);
  }

  void writeBehind() {
    if (total - started < kWindow) return;
    (void)::sync_file_range(fd, started, total - started, SYNC_FILE_RANGE_WRITE);
    if (started > 0) {
      (void)::sync_file_range(fd, waited, started - waited,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      waited = started;
    }
    started = total;
  }
};

}  // namespace

base::Result<int64_t> writeTarGz(const base::Context& ctx, const std::string& src, const std::string& archivePath,
                                 bool keepAll, const std::function<void(int64_t)>& onBytes, PackedList* packed,
                                 SkippedList* skipped, std::optional<uid_t> owner) {
  const std::string root = base::CleanPath(src);
  if (root.empty() || root.front() != '/' || root == "/") return base::Fail("not a folder");
  // The folder is reached the way a removal reaches it (from the home, no
  // link on the way), so a folder above it swapped for a link packs
  // nothing from wherever the link leads.
  auto parent = devclean::OpenParent(root);
  if (!parent) {
    if (parent.error().Is(devclean::ErrSkipped)) {
      return base::Fail(base::Error(root + ": changed since the scan (a folder on its way is now a link or another "
                                           "file system); nothing packed",
                                    base::ErrorKind::kPermission));
    }
    if (parent.error().kind() == base::ErrorKind::kNotFound) return base::FailErrno("open " + root, ENOENT);
    return base::Fail(parent.error());
  }
  Fd parentFd(*parent);

  Fd out(::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.ok()) return base::FailErrno("create " + archivePath, errno);

  WriteArchive a(archive_write_new());
  if (!a) return base::Fail("archive: out of memory");
  ArchiveSink sink{.fd = out.get()};
  // A file needs no padding after the gzip stream; gzip would call it trailing garbage.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, &ArchiveSink::Write, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "open archive"));
  }

  const std::string top = LastName(root);
  std::vector<char> buf(kCopyBuffer);
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  int64_t count = 0;
  int64_t done = 0;
  std::optional<SteadyClock::time_point> lastReport;
  std::optional<base::Error> failed;
  // The name each file with several names was packed under, so its other
  // names come back as names of one file, not as copies.
  std::map<std::pair<dev_t, ino_t>, std::string> firstNames;

  auto maybeReport = [&] {
    if (!onBytes) return;
    auto now = SteadyClock::now();
    if (lastReport && now - *lastReport <= kBytesReportEvery) return;
    lastReport = now;
    onBytes(done);
  };

  walk::Options wo;
  wo.ctx = ctx;
  walk::Summary sum = walk::WalkAt(parentFd.get(), top, root, wo, [&](const walk::Entry& e) {
    if (e.stat_err != 0) {
      failed = base::Error::FromErrno("lstat " + e.path, e.stat_err);
      return walk::Action::kStop;
    }
    if (e.list_err != 0) {
      failed = base::Error::FromErrno("open " + e.path, e.list_err);
      return walk::Action::kStop;
    }
    if (e.depth == 0 && !e.IsDir()) {
      failed = base::Error("not a folder");
      return walk::Action::kStop;
    }
    if (IsArtifact(e, keepAll)) return walk::Action::kSkip;
    if (e.depth > 0 && e.name == ".DS_Store") return walk::Action::kSkip;
    const mode_t kind = e.st.st_mode & S_IFMT;
    if (kind != S_IFDIR && kind != S_IFREG && kind != S_IFLNK) {
      if (skipped) skipped->Add(RelOf(e, root), KindReason(kind));
      return walk::Action::kSkip;
    }

    const std::string rel = RelOf(e, root);
    std::string name = rel.empty() ? top + "/" : top + "/" + rel;
    if (kind == S_IFDIR && rel.size()) name += "/";
    std::string linkTo;
    if (kind == S_IFREG && e.st.st_nlink > 1) {
      auto [first, fresh] = firstNames.try_emplace({e.st.st_dev, e.st.st_ino}, name);
      if (!fresh) linkTo = first->second;
    }
    const bool withData = kind == S_IFREG && linkTo.empty();

    archive_entry_clear(entry.get());
    archive_entry_copy_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), kind);
    archive_entry_set_perm(entry.get(), e.st.st_mode & 07777);
    archive_entry_set_uid(entry.get(), e.st.st_uid);
    archive_entry_set_gid(entry.get(), e.st.st_gid);
    archive_entry_set_mtime(entry.get(), e.st.st_mtim.tv_sec, e.st.st_mtim.tv_nsec);
    archive_entry_set_size(entry.get(), withData ? e.st.st_size : 0);
    if (!linkTo.empty()) archive_entry_copy_hardlink(entry.get(), linkTo.c_str());
    if (kind == S_IFLNK) {
      std::string target(static_cast<size_t>(e.st.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(e.dir_fd, e.name.c_str(), target.data(), target.size());
      if (n < 0) {
        failed = base::Error::FromErrno("readlink " + e.path, errno);
        return walk::Action::kStop;
      }
      if (static_cast<size_t>(n) >= target.size()) {
        failed = base::Error(base::Sprintf("%s changed while being packed", e.path.c_str()));
        return walk::Action::kStop;
      }
      target.resize(static_cast<size_t>(n));
      archive_entry_copy_symlink(entry.get(), target.c_str());
    }
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
      failed = ArchiveError(a.get(), "write header " + e.path);
      return walk::Action::kStop;
    }
    ++count;
    if (packed) (*packed)[rel] = PackedOf(e.st);
    if (withData) {
      // Reported while a large file is read too, so its progress moves.
      if (auto s = CopyFileData(a.get(), e, owner, buf, &done, maybeReport); !s) {
        failed = s.error();
        return walk::Action::kStop;
      }
    }
    return walk::Action::kContinue;
  });
  if (failed) return base::Fail(*failed);
  if (sum.cancelled || ctx.Done()) return base::Fail("context canceled", base::ErrorKind::kCancelled);

  if (archive_write_close(a.get()) != ARCHIVE_OK) return base::Fail(ArchiveError(a.get(), "close archive"));
  if (::fsync(out.get()) != 0) return base::FailErrno("sync " + archivePath, errno);
  return count;
}

namespace {

// libarchive always reads an uncompressed stream as well; only a gzipped
// tar is one of ours.
base::Result<ReadArchive> OpenTarGz(const std::string& archivePath) {
  ReadArchive a(archive_read_new());
  if (!a) return base::Fail("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), kCopyBuffer) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "open " + archivePath));
  }
  return a;
}

base::Status CheckGzip(archive* a) {
  if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return base::Fail("not a gzip-compressed archive");
  }
  return {};
}

}  // namespace

base::Result<int64_t> verifyTarGz(const std::string& archivePath) {
  auto opened = OpenTarGz(archivePath);
  if (!opened) return base::Fail(opened.error());
  ReadArchive a = std::move(*opened);
  int64_t count = 0;
  archive_entry* e = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::Fail(ArchiveError(a.get(), base::Sprintf("entry %lld", (long long)count + 1)));
    if (count == 0) {
      if (auto s = CheckGzip(a.get()); !s) return base::Fail(s.error());
    }
    // Reading the data checks the gzip stream up to its end.
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) {
      return base::Fail(ArchiveError(a.get(), base::Sprintf("entry %lld", (long long)count + 1)));
    }
    ++count;
  }
  return count;
}

namespace {

// The components of an entry's name below the archived folder, or nullopt
// when the name could land anywhere but below the destination.
std::optional<std::vector<std::string>> SafeComponents(std::string_view stored) {
  if (stored.empty() || stored.front() == '/') return std::nullopt;
  auto slash = stored.find('/');
  if (slash == std::string_view::npos) return std::vector<std::string>{};
  std::string_view rest = stored.substr(slash + 1);
  // No join may quietly drop the destination ("A//etc/x").
  if (!rest.empty() && rest.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  while (!rest.empty()) {
    auto next = rest.find('/');
    std::string_view c = rest.substr(0, next);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

// Opens (making where missing) the folder of the first n components below
// root, never following a link and never leaving root.
class BeneathDirs {
 public:
  explicit BeneathDirs(int root) : root_(root) {}

  base::Result<int> Open(const std::vector<std::string>& parts, size_t n) {
    if (n == 0) return root_;
    std::string rel = Join(parts, n);
    if (cached_.ok() && rel == cachedRel_) return cached_.get();
    cached_.reset();
    cachedRel_.clear();
    Fd fd = OpenExisting(rel);
    if (!fd.ok()) {
      auto made = MakeAll(parts, n);
      if (!made) return base::Fail(made.error());
      fd = std::move(*made);
    }
    cached_ = std::move(fd);
    cachedRel_ = rel;
    return cached_.get();
  }
  // A folder's contents change under this name: forget the open one.
  void Forget() {
    cached_.reset();
    cachedRel_.clear();
  }

 private:
  Fd OpenExisting(const std::string& rel) {
    if (!noOpenat2_) {
      open_how how{};
      how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      long fd;
      do {
        fd = ::syscall(SYS_openat2, root_, rel.c_str(), &how, sizeof(how));
      } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
      if (fd >= 0) return Fd(static_cast<int>(fd));
      if (errno != ENOSYS) return Fd();
      noOpenat2_ = true;
    }
    return Fd();
  }

  // Component by component: each made when missing and opened with
  // O_NOFOLLOW, so a link on the way is an error, never a way out.
  base::Result<Fd> MakeAll(const std::vector<std::string>& parts, size_t n) {
    Fd cur;
    int at = root_;
    for (size_t i = 0; i < n; ++i) {
      const char* name = parts[i].c_str();
      if (::mkdirat(at, name, 0755) != 0 && errno != EEXIST) {
        return base::FailErrno("mkdir " + Join(parts, i + 1), errno);
      }
      Fd next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) return base::FailErrno("open " + Join(parts, i + 1), errno);
      cur = std::move(next);
      at = cur.get();
    }
    return cur;
  }

  int root_;
  bool noOpenat2_ = false;
  Fd cached_;
  std::string cachedRel_;
};

struct DirTime {
  std::vector<std::string> parts;
  timespec mtime{};
};

void ChownTo(int fd, const struct stat* owner) {
  if (owner) GiveToFolderOwner(fd, *owner);
}

// The files this unpack created, by their path below the destination, with
// the device and inode each got: the only files a hard-link entry may name.
using MadeFiles = std::unordered_map<std::string, std::pair<dev_t, ino_t>>;

base::Status WriteFileEntry(archive* a, int dirFd, const std::string& leaf, const std::string& shown, mode_t perm,
                            const timespec& mtime, const struct stat* owner, struct stat* made) {
  // New, never opened through whatever stands at the name: an archive
  // that names one file twice, or a link and then a file, fails here.
  Fd fd(::openat(dirFd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, perm));
  if (!fd.ok()) return base::FailErrno("create " + shown, errno);
  if (::fstat(fd.get(), made) != 0) return base::FailErrno("stat " + shown, errno);
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  off_t written = 0;
  while (true) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::Fail(ArchiveError(a, "read " + shown));
    // Sparse entries come with holes between blocks.
    if (offset != written) {
      if (::lseek(fd.get(), offset, SEEK_SET) < 0) return base::FailErrno("seek " + shown, errno);
      written = offset;
    }
    const char* p = static_cast<const char*>(block);
    size_t left = size;
    while (left > 0) {
      ssize_t w = ::write(fd.get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::FailErrno("write " + shown, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    written += static_cast<off_t>(size);
  }
  if (::ftruncate(fd.get(), written) != 0) return base::FailErrno("write " + shown, errno);
  ChownTo(fd.get(), owner);
  // The permission bits as stored, whatever the umask made of them.
  (void)::fchmod(fd.get(), perm);
  timespec times[2] = {mtime, mtime};
  (void)::futimens(fd.get(), times);
  if (::close(fd.release()) != 0) return base::FailErrno("close " + shown, errno);
  return {};
}

// A hard-link entry: a second name for a file this unpack made earlier.
// The file is found by name among those, opened without following a link,
// and linked through that descriptor only when it is still the file made,
// so no name in the archive can reach a file outside the destination.
// Answers false when the entry names no such file.
base::Result<bool> LinkToEarlier(BeneathDirs& dirs, MadeFiles& made, const std::vector<std::string>& parts,
                                 const std::string& shown, std::string_view target) {
  auto targetParts = SafeComponents(target);
  if (!targetParts || targetParts->empty()) return false;
  auto it = made.find(Join(*targetParts, targetParts->size()));
  if (it == made.end()) return false;
  if (parts.empty()) return base::Fail(base::Sprintf("unsafe path in archive: %s", shown.c_str()));

  auto targetDir = dirs.Open(*targetParts, targetParts->size() - 1);
  if (!targetDir) return base::Fail(targetDir.error());
  Fd src(::openat(*targetDir, targetParts->back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!src.ok()) return base::FailErrno("link " + shown, errno);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return base::FailErrno("link " + shown, errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != it->second.first || st.st_ino != it->second.second) {
    return base::Fail(base::Sprintf("link %s: %s changed during the unpack", shown.c_str(), it->first.c_str()));
  }
  auto dirFd = dirs.Open(parts, parts.size() - 1);
  if (!dirFd) return base::Fail(dirFd.error());
  const char* leaf = parts.back().c_str();
  // Linking a descriptor needs CAP_DAC_READ_SEARCH; without it the same
  // descriptor is reached through /proc.
  int rc = ::linkat(src.get(), "", *dirFd, leaf, AT_EMPTY_PATH);
  if (rc != 0 && (errno == ENOENT || errno == EPERM)) {
    const std::string viaProc = "/proc/self/fd/" + std::to_string(src.get());
    rc = ::linkat(AT_FDCWD, viaProc.c_str(), *dirFd, leaf, AT_SYMLINK_FOLLOW);
  }
  if (rc != 0) return base::FailErrno("link " + shown, errno);
  made[Join(parts, parts.size())] = it->second;
  return true;
}

}  // namespace

base::Status extractTarGz(const std::string& archivePath, const std::string& dest, SkippedList* skipped) {
  auto place = OpenPlaceDir(dest);
  if (!place) return base::Fail(place.error());
  return extractTarGzAt(archivePath, place->fd.get(), place->leaf, dest, nullptr, skipped);
}

base::Result<int64_t> unpackedSize(const std::string& archivePath, int64_t stopAbove) {
  auto opened = OpenTarGz(archivePath);
  if (!opened) return base::Fail(opened.error());
  ReadArchive a = std::move(*opened);
  // A folder or link still takes a block of its folder.
  constexpr int64_t kPerEntry = 4096;
  int64_t total = 0;
  archive_entry* e = nullptr;
  while (total <= stopAbove) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::Fail(ArchiveError(a.get(), "read archive"));
    const int64_t size = archive_entry_filetype(e) == AE_IFREG ? archive_entry_size(e) : 0;
    if (size > stopAbove) return size;  // no sum can overflow past here
    // Rounded up to whole blocks, as the disk will hold them.
    total += kPerEntry + (size > 0 ? (size + kPerEntry - 1) / kPerEntry * kPerEntry : 0);
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return base::Fail(ArchiveError(a.get(), "read archive"));
  }
  return total;
}

base::Status extractTarGzAt(const std::string& archivePath, int parent, const std::string& leafName,
                            const std::string& dest, const struct stat* owner, SkippedList* skipped) {
  auto opened = OpenTarGz(archivePath);
  if (!opened) return base::Fail(opened.error());
  ReadArchive a = std::move(*opened);
  if (::mkdirat(parent, leafName.c_str(), 0755) != 0 && errno != EEXIST) return base::FailErrno("mkdir " + dest, errno);
  Fd root(::openat(parent, leafName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok()) return base::FailErrno("open " + dest, errno);

  BeneathDirs dirs(root.get());
  std::vector<DirTime> dirTimes;
  MadeFiles made;
  auto skip = [&](std::string path, std::string reason) {
    if (skipped) skipped->Add(std::move(path), std::move(reason));
  };
  archive_entry* e = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::Fail(ArchiveError(a.get(), "read archive"));
    if (auto s = CheckGzip(a.get()); !s) return s;
    const char* storedC = archive_entry_pathname(e);
    if (!storedC) storedC = archive_entry_pathname_utf8(e);
    const std::string stored = storedC ? storedC : "";
    auto parts = SafeComponents(stored);
    if (!parts) return base::Fail(base::Sprintf("unsafe path in archive: %s", stored.c_str()));

    const std::string shown = parts->empty() ? stored : Join(*parts, parts->size());
    if (const char* target = archive_entry_hardlink(e)) {
      auto linked = LinkToEarlier(dirs, made, *parts, shown, target);
      if (!linked) return base::Fail(linked.error());
      if (!*linked) skip(shown, "hard link outside the archive");
      continue;
    }
    const mode_t kind = archive_entry_filetype(e);
    const mode_t perm = archive_entry_perm(e) & 0777;
    timespec mtime{archive_entry_mtime(e), archive_entry_mtime_nsec(e)};

    if (kind == AE_IFDIR) {
      auto fd = dirs.Open(*parts, parts->size());
      if (!fd) return base::Fail(fd.error());
      (void)::fchmod(*fd, perm | 0700);
      dirTimes.push_back({*parts, mtime});
      continue;
    }
    if (kind != AE_IFLNK && kind != AE_IFREG) {
      skip(shown, KindReason(kind));
      continue;
    }
    if (parts->empty()) return base::Fail(base::Sprintf("unsafe path in archive: %s", stored.c_str()));
    const std::string leaf = parts->back();
    auto dirFd = dirs.Open(*parts, parts->size() - 1);
    if (!dirFd) return base::Fail(dirFd.error());
    if (kind == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target) target = archive_entry_symlink_utf8(e);
      int rc;
      do {
        rc = ::symlinkat(target ? target : "", *dirFd, leaf.c_str());
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return base::FailErrno("symlink " + shown, errno);
      if (owner && ::geteuid() == 0 && owner->st_uid != 0) {
        (void)::fchownat(*dirFd, leaf.c_str(), owner->st_uid, owner->st_gid, AT_SYMLINK_NOFOLLOW);
      }
      continue;
    }
    struct stat st;
    if (auto s = WriteFileEntry(a.get(), *dirFd, leaf, shown, perm, mtime, owner, &st); !s) return s;
    made[shown] = {st.st_dev, st.st_ino};
  }

  // Folder times last, deepest-remembered last first, so writing their
  // contents no longer moves them.
  dirs.Forget();
  for (auto it = dirTimes.rbegin(); it != dirTimes.rend(); ++it) {
    auto fd = dirs.Open(it->parts, it->parts.size());
    if (!fd) continue;
    // Handed over only now that nothing more is written in them.
    ChownTo(*fd, owner);
    timespec times[2] = {it->mtime, it->mtime};
    (void)::futimens(*fd, times);
    dirs.Forget();
  }
  return {};
}

std::string changedSince(const std::string& folder, std::chrono::system_clock::time_point start, bool keepAll,
                         const PackedList* packed) {
  const std::string root = base::CleanPath(folder);
  const auto startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  std::string changed;
  walk::Options wo;
  walk::Walk(root, wo, [&](const walk::Entry& e) {
    if (!e.ok()) return walk::Action::kSkip;
    if (IsArtifact(e, keepAll)) return walk::Action::kSkip;
    if (e.depth > 0 && e.name == ".DS_Store") return walk::Action::kSkip;
    const mode_t kind = e.st.st_mode & S_IFMT;
    if (kind != S_IFDIR && kind != S_IFREG && kind != S_IFLNK) return walk::Action::kContinue;
    const std::string rel = RelOf(e, root);
    bool isChanged = false;
    if (kind != S_IFDIR) {
      const auto m = static_cast<int64_t>(e.st.st_mtim.tv_sec) * 1'000'000'000 + e.st.st_mtim.tv_nsec;
      isChanged = m > startNs;
    }
    if (packed && !isChanged) {
      auto it = packed->find(rel);
      if (it == packed->end() || it->second.kind != kind) {
        isChanged = true;
      } else if (kind != S_IFDIR) {
        const PackedEntry& p = it->second;
        isChanged = p.size != e.st.st_size || p.ino != e.st.st_ino || !SameTime(p.mtime, e.st.st_mtim) ||
                    !SameTime(p.ctime, e.st.st_ctim);
      }
    }
    if (isChanged) {
      changed = rel.empty() ? LastName(root) : rel;
      return walk::Action::kStop;
    }
    return walk::Action::kContinue;
  });
  return changed;
}

}  // namespace halvora::tiering
