// An in-memory Filesystem and Handler for the server's tests and benchmark.
// It behaves like a small POSIX tree (folders must exist before their
// children, a folder must be empty to go) and makes 9-byte handles (kind 1
// plus the inode, big-endian) so stale and malformed handles can be shown.
// Tests can make any path fail with a chosen error and can watch how many
// files are open and how many reads run at once. Given a data folder, file
// bytes live in one real file per inode there instead of in memory, opened
// per open file the way the drive opens its blobs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nfs3/filesystem.h"

namespace halvora::nfs3::testing {

class MemFS : public Filesystem, public Handler, public std::enable_shared_from_this<MemFS> {
 public:
  static std::shared_ptr<MemFS> New(std::string data_dir = {});

  // Test controls.
  void FailPath(const std::string& path, base::Error err);
  void SetReadDelay(std::chrono::milliseconds d) { read_delay_ms_ = static_cast<int>(d.count()); }
  // While held, every read waits inside the filesystem until ReleaseReads,
  // so a test sees how many the server lets in at once without a clock.
  void HoldReads();
  void ReleaseReads();
  int reads_inside() const { return reads_.load(); }
  bool ReadsHeld();
  // A create of this last name waits inside the filesystem for good, so a
  // test can take the server away with a call known to be waiting on it.
  void HoldCreatesOf(const std::string& name);
  int creates_held() const { return creates_held_.load(); }
  int open_files() const { return open_files_.load(); }
  int max_concurrent_reads() const { return max_reads_.load(); }
  int invalidated() const { return invalidated_.load(); }
  int readdir_calls() const { return readdir_calls_.load(); }
  uint64_t InodeOf(const std::string& path);
  base::Result<std::string> Contents(const std::string& path);
  base::Status Put(const std::string& path, std::string data);

  // Filesystem
  base::Result<std::unique_ptr<File>> Create(const std::string& name) override;
  base::Result<std::unique_ptr<File>> Open(const std::string& name) override;
  base::Result<std::unique_ptr<File>> OpenFile(const std::string& name, int flags,
                                               uint32_t perm) override;
  base::Result<FileInfo> Stat(const std::string& name) override;
  base::Result<FileInfo> Lstat(const std::string& name) override;
  base::Result<std::vector<FileInfo>> ReadDir(const std::string& name) override;
  base::Status MkdirAll(const std::string& name, uint32_t perm) override;
  base::Status Remove(const std::string& name) override;
  base::Status Rename(const std::string& oldname, const std::string& newname) override;
  base::Status Chmod(const std::string& name, uint32_t mode) override;
  base::Status Chown(const std::string& name, uint32_t uid, uint32_t gid) override;
  base::Status Lchown(const std::string& name, uint32_t uid, uint32_t gid) override;
  base::Status Chtimes(const std::string& name, Time atime, Time mtime) override;
  base::Result<std::unique_ptr<File>> TempFile(const std::string& dir,
                                               const std::string& prefix) override;
  base::Status Symlink(const std::string& target, const std::string& link) override;
  base::Result<std::string> Readlink(const std::string& link) override;
  base::Result<std::shared_ptr<Filesystem>> Chroot(const std::string& path) override;
  std::string Join(const std::vector<std::string>& elements) const override;
  std::string Root() const override { return "/"; }
  uint32_t Capabilities() const override;

  // Handler
  MountResult Mount(const MountRequest& req) override;
  base::Result<nfs3::FsStats> FSStat(Filesystem& fs) override;
  Handle ToHandle(Filesystem& fs, const std::vector<std::string>& path) override;
  base::Result<HandleTarget> FromHandle(std::span<const uint8_t> handle) override;
  base::Status InvalidateHandle(Filesystem& fs, std::span<const uint8_t> handle) override;
  int HandleLimit() const override { return 1 << 20; }
  bool ReadsGiveWay() const override { return true; }

  struct Node {
    uint64_t ino = 0;
    uint64_t parent = 0;
    std::string name;
    bool dir = false;
    uint32_t perm = 0644;
    Time mtime{};
    Time atime{};
    std::string data;
    std::map<std::string, uint64_t> children;
  };

 private:
  friend class MemFile;
  explicit MemFS(std::string data_dir);
  std::string BlobPath(uint64_t ino) const { return data_dir_ + "/" + std::to_string(ino); }

  // All with mu_ held.
  base::Result<std::shared_ptr<Node>> LookupLocked(const std::string& path, const char* op);
  base::Status CheckFail(const std::string& path);
  FileInfo InfoLocked(const Node& n) const;
  std::string PathLocked(const Node& n) const;

  const std::string data_dir_;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Node>> nodes_;
  std::map<std::string, base::Error> failures_;
  uint64_t next_ino_ = 2;
  std::atomic<int> open_files_{0};
  std::atomic<int> reads_{0};
  std::atomic<int> max_reads_{0};
  std::atomic<int> invalidated_{0};
  std::atomic<int> readdir_calls_{0};
  std::atomic<int> read_delay_ms_{0};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool hold_reads_ = false;
  std::string hold_create_;  // under hold_mu_
  std::atomic<int> creates_held_{0};
};

}  // namespace halvora::nfs3::testing
