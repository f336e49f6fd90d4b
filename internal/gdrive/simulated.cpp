// The sandbox cloud's operations. Operating-system errors are handed back in
// the system's own words ("open <path>: No such file or directory") so the
// filesystem and the tiering engine log and show them as they are.
#include "gdrive/simulated.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/hole_copy.h"
#include "base/sync/sleep.h"
#include "gdrive/file_md5.h"

namespace halvora::gdrive {
namespace {

constexpr size_t kCopyChunk = 1 << 20;

int64_t SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ids become file names inside the sandbox folder, so anything that is not a
// single plain name would reach outside it (or name the trash folder itself).
base::Status CheckID(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id == ".trash" || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return base::Fail("invalid file id \"" + id + "\"", base::ErrorKind::kInvalid);
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Closes a descriptor on every way out of a function.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// The copy must be on disk before the upload counts, and one fsync at the
// end would wait for the whole file's writeback after the copy. Starting
// writeback as each window fills lets the disk work while the next window is
// read and hashed, and waiting on the window before it keeps the page cache
// from filling with dirty pages. The final fsync still decides durability.
class EarlyWriteback {
 public:
  explicit EarlyWriteback(int fd) : fd_(fd) {}
  void Wrote(int64_t total) {
    if (total - started_ < kWindow) return;
    (void)::sync_file_range(fd_, started_, total - started_, SYNC_FILE_RANGE_WRITE);
    if (started_ > 0) {
      (void)::sync_file_range(fd_, waited_, started_ - waited_,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      (void)::posix_fadvise(fd_, waited_, started_ - waited_, POSIX_FADV_DONTNEED);
      waited_ = started_;
    }
    started_ = total;
  }

 private:
  static constexpr int64_t kWindow = 8 << 20;
  int fd_;
  int64_t started_ = 0;
  int64_t waited_ = 0;
};

// Sizes of everything below dir that is not a folder, upload copies not yet
// in place left out; unreadable entries are skipped and links are never
// followed. Gives up (nullopt) once stop is requested.
std::optional<int64_t> SumFileSizes(const std::string& dir, const std::stop_token& stop) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int64_t sum = 0;
  std::vector<std::string> subdirs;
  size_t seen = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.starts_with(".upload-")) continue;
    if (++seen % 4096 == 0 && stop.stop_requested()) {
      ::closedir(d);
      return std::nullopt;
    }
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(dir + "/" + std::string(name));
    } else {
      sum += st.st_size;
    }
  }
  ::closedir(d);
  for (const auto& s : subdirs) {
    auto below = SumFileSizes(s, stop);
    if (!below) return std::nullopt;
    sum += *below;
  }
  return sum;
}

// When this process began, as file times count: an upload copy older than
// that was left by a daemon that died mid-upload, and no one will finish it.
const int64_t kProcessStartedNs = SystemNanos();

// Removes the upload copies at the top of dir that a killed daemon left
// behind (a clean stop removes its own). Copies of this process's uploads,
// written since it started, are left to them.
void RemoveStrandedUploads(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    if (!std::string_view(e->d_name).starts_with(".upload-")) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (modified < kProcessStartedNs) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// The size of one sandbox file, 0 when there is none.
int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? st.st_size : 0;
}

std::atomic<int64_t> g_lastStamp{0};

}  // namespace

SimulatedProvider::SimulatedProvider(std::string baseDir, int64_t quota, NanoClock clock)
    : baseDir_(std::move(baseDir)), quota_(quota), clock_(clock ? std::move(clock) : NanoClock(SystemNanos)) {}

SimulatedProvider::~SimulatedProvider() {
  // The count gives up on its own; it must be done before the members go.
  if (counting_.joinable()) {
    counting_.request_stop();
    counting_.join();
  }
}

void SimulatedProvider::CountInBackground() {
  counting_ = std::jthread([this](std::stop_token stop) {
    std::lock_guard l(usedMu_);
    countLocked(stop);
  });
}

void SimulatedProvider::countLocked(const std::stop_token& stop) {
  if (counted_) return;
  RemoveStrandedUploads(baseDir_);
  if (auto sum = SumFileSizes(baseDir_, stop)) {
    used_ = *sum;
    counted_ = true;
  }
}

void SimulatedProvider::adjustUsedLocked(int64_t delta) {
  if (counted_) used_ += delta;
}

std::shared_ptr<SimulatedProvider> NewSimulatedProvider(const config::Config& cfg) {
  auto p = std::make_shared<SimulatedProvider>(cfg.SimulatedCloudDir(), kSimulatedQuota);
  // A sandbox of a million files takes a second to count: the first status
  // should not wait for all of it.
  p->CountInBackground();
  if (const char* v = std::getenv("HV_SIM_UPLOAD_BPS"); v && *v) {
    char* end = nullptr;
    long long bps = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && bps > 0) p->SetUploadRate(bps);
  }
  return p;
}

std::string SimulatedProvider::livePath(const std::string& id) const { return baseDir_ + "/" + id; }
std::string SimulatedProvider::trashPath(const std::string& id) const { return baseDir_ + "/.trash/" + id; }

int64_t SimulatedProvider::uniqueStamp() {
  int64_t now = clock_();
  int64_t prev = g_lastStamp.load();
  int64_t next;
  do {
    next = std::max(now, prev + 1);
  } while (!g_lastStamp.compare_exchange_weak(prev, next));
  return next;
}

Result<std::string> SimulatedProvider::CreateFolder(const Context&, const std::string& name, const std::string&) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "sim-dir-%lld-", static_cast<long long>(uniqueStamp()));
  return std::string(buf) + name;
}

Status SimulatedProvider::DeleteFile(const Context&, const std::string& fileID) {
  if (auto s = CheckID(fileID); !s) return s;
  ::mkdir((baseDir_ + "/.trash").c_str(), 0700);  // an existing folder is the usual case
  std::string from = livePath(fileID), to = trashPath(fileID);
  // The trash counts as used, as in Drive; the lock keeps a count under way
  // from seeing the file in both places or in neither.
  std::lock_guard l(usedMu_);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return base::FailErrno("rename " + from + " " + to, errno);
  }
  return {};
}

Status SimulatedProvider::DownloadFile(const Context& ctx, const std::string& fileID, const std::string& destPath,
                                       const ProgressFn& onProgress) {
  if (auto s = CheckID(fileID); !s) return s;
  std::string src = livePath(fileID);
  FD in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return base::FailErrno("open " + src, errno);
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return base::FailErrno("stat " + src, errno);
  if (S_ISDIR(st.st_mode)) return base::FailErrno("read " + src, EISDIR);

  std::string parent = base::CleanPath(base::JoinPath(destPath, ".."));
  if (auto s = base::MakeDirs(parent, 0700); !s) return s;
  FD out(::open(destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return base::FailErrno("open " + destPath, errno);

  base::HoleCopyOptions copy;
  copy.stop = ctx.stop;
  copy.chunk = kCopyChunk;
  auto copied = base::CopyKeepingHoles(in.fd, out.fd, src, destPath, copy);
  if (!copied) return base::Fail(copied.error());
  if (onProgress) onProgress(*copied, st.st_size);
  if (::fsync(out.fd) != 0) return base::FailErrno("sync " + destPath, errno);
  return {};
}

Result<std::string> SimulatedProvider::DownloadRange(const Context&, const std::string& fileID, int64_t offset,
                                                     int64_t length) {
  if (auto s = CheckID(fileID); !s) return base::Fail(s.error());
  if (offset < 0 || length < 0) return base::Fail("negative range", base::ErrorKind::kInvalid);
  std::string src = livePath(fileID);
  FD in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return base::FailErrno("open " + src, errno);
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return base::FailErrno("stat " + src, errno);
  // Never allocate more than the file can give, whatever length was asked.
  int64_t want = offset >= st.st_size ? 0 : std::min<int64_t>(length, st.st_size - offset);
  std::string out(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(in.fd, out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("read " + src, errno);
    }
    if (r == 0) break;  // the file shrank under us: what was read is the answer
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<std::string> SimulatedProvider::EnsureRootFolder(const Context&, const std::string&) {
  return std::string(kSimulatedRootID);
}

Result<std::string> SimulatedProvider::GetStartPageToken(const Context&) {
  return std::string(kSimulatedStartToken);
}

Result<ChangeBatch> SimulatedProvider::ListChanges(const Context&, const std::string& pageToken) {
  return ChangeBatch{{}, pageToken};
}

Result<std::vector<RemoteFile>> SimulatedProvider::ListFolderFiles(const Context&, const std::string&) {
  return std::vector<RemoteFile>{};
}

Status SimulatedProvider::MoveRenameFile(const Context&, const std::string&, const std::string&,
                                         const std::string&) {
  return {};
}

Status SimulatedProvider::PurgeFile(const Context&, const std::string& fileID) {
  if (auto s = CheckID(fileID); !s) return s;
  // Gone for good wherever it is: a file purged before its delete reached
  // the trash would otherwise stay live, and count, for ever.
  std::lock_guard l(usedMu_);
  for (const std::string& p : {trashPath(fileID), livePath(fileID)}) {
    const int64_t size = SizeOf(p);
    if (::unlink(p.c_str()) != 0) {
      if (errno == ENOENT) continue;
      // The file is still there: saying "purged" would lose track of it.
      return base::FailErrno("remove " + p, errno);
    }
    adjustUsedLocked(-size);
  }
  return {};
}

Status SimulatedProvider::RestoreFile(const Context&, const std::string& fileID) {
  if (auto s = CheckID(fileID); !s) return s;
  std::string from = trashPath(fileID), to = livePath(fileID);
  std::lock_guard l(usedMu_);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    if (e == ENOENT && Exists(to)) return {};
    return base::FailErrno("rename " + from + " " + to, e);
  }
  return {};
}

Result<std::string> SimulatedProvider::ShareLink(const Context&, const std::string&, bool) {
  return base::Fail(kShareNeedsGoogle);
}

Result<QuotaInfo> SimulatedProvider::StorageQuota(const Context&) {
  int64_t used = 0;
  {
    std::lock_guard l(usedMu_);
    countLocked(std::stop_token());
    used = used_;
  }
  QuotaInfo q;
  q.UsedBytes = used;
  if (room_) {
    // Its room is what the disk under its folder has left, and only when
    // that disk is not one the drive counts already.
    if (std::optional<int64_t> room = room_()) {
      q.FreeBytes = std::max<int64_t>(*room, 0);
      q.LimitBytes = used + q.FreeBytes;
    }
  } else {
    q.LimitBytes = quota_;
    q.FreeBytes = std::max<int64_t>(quota_ - used, 0);
  }
  q.UserEmail = kSimulatedEmail;
  q.Provider = Name();
  return q;
}

Status SimulatedProvider::checkRoom(int64_t need, int64_t replaced) {
  int64_t free = INT64_MAX;
  {
    std::lock_guard l(usedMu_);
    countLocked(std::stop_token());
    if (counted_) free = std::max<int64_t>(quota_ - (used_ - replaced), 0);
  }
  // The disk must hold the new copy beside the one it replaces until the
  // rename; a copy larger than the disk's room would fill it for everyone
  // before failing.
  struct statvfs vfs {};
  if (::statvfs(baseDir_.c_str(), &vfs) == 0) {
    free = std::min(free, static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize));
  }
  if (need <= free) return {};
  return base::Fail("no room in the simulated cloud: the file needs " + ShortBytes(need) + " and " +
                        ShortBytes(free) + " are free",
                    base::ErrorKind::kNoSpace);
}

Result<UploadResult> SimulatedProvider::UploadFile(const Context& ctx, const std::string& localPath, const std::string&,
                                                   const std::string&, const std::string& existingID,
                                                   const ProgressFn& onProgress) {
  std::lock_guard lock(mu_);
  if (!existingID.empty()) {
    if (auto s = CheckID(existingID); !s) return base::Fail(s.error());
  }
  FD in(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return base::FailErrno("open " + localPath, errno);
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return base::FailErrno("stat " + localPath, errno);

  std::string id = existingID;
  if (id.empty()) {
    // A new id must not land on a file already stored or trashed (a clock
    // that stepped back after a restart would otherwise overwrite it).
    do {
      char buf[48];
      std::snprintf(buf, sizeof buf, "sim-file-%lld", static_cast<long long>(uniqueStamp()));
      id = buf;
    } while (Exists(livePath(id)) || Exists(trashPath(id)));
  }

  // Written beside its final name and renamed into place, so a failed
  // replacement keeps the old contents and readers never see half a file.
  std::string dest = livePath(id);
  if (auto s = checkRoom(st.st_size, SizeOf(dest)); !s) return base::Fail(s.error());
  std::string tmp = baseDir_ + "/.upload-" + id;
  FD out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return base::FailErrno("open " + tmp, errno);
  auto fail = [&](base::Error e) -> Result<UploadResult> {
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return fail(base::Error("compute md5: init failed"));
  // A throttled upload goes in tenths of a second's worth and reports each.
  const int64_t bps = uploadBps_.load();
  const auto started = std::chrono::steady_clock::now();
  EarlyWriteback writeback(out.fd);
  base::HoleCopyOptions copy;
  copy.stop = ctx.stop;
  copy.chunk = bps > 0 ? std::clamp<size_t>(static_cast<size_t>(bps / 10), 4096, kCopyChunk) : kCopyChunk;
  copy.onBytes = [&](const char* p, size_t n) { EVP_DigestUpdate(md.get(), p, n); };
  copy.onProgress = [&](int64_t done) {
    writeback.Wrote(done);
    if (bps <= 0) return true;
    auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(done) / static_cast<double>(bps)));
    if (!base::SleepFor(ctx.stop, due - std::chrono::steady_clock::now())) return false;
    if (onProgress) onProgress(done, st.st_size);
    return true;
  };
  auto done = base::CopyKeepingHoles(in.fd, out.fd, localPath, tmp, copy);
  if (!done) {
    if (done.error().kind() == base::ErrorKind::kCancelled) {
      return fail(base::Error("upload cancelled", base::ErrorKind::kCancelled));
    }
    return fail(done.error());
  }
  const int64_t copied = *done;
  if (::fsync(out.fd) != 0) return fail(base::Error::FromErrno("sync " + tmp, errno));
  {
    std::lock_guard l(usedMu_);
    const int64_t replaced = SizeOf(dest);
    if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail(base::Error::FromErrno("rename " + tmp + " " + dest, errno));
    adjustUsedLocked(copied - replaced);
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (onProgress) onProgress(copied, st.st_size);
  // The sandbox's checksum is of the bytes read, so it is the sent one too.
  std::string md5 = LowerHex(digest, len);
  return UploadResult{id, md5, copied, md5};
}

}  // namespace halvora::gdrive
