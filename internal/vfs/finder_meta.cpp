// The junk-file side store in the cache's "finder-meta" folder.
#include "vfs/finder_meta.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "vfs/drive_path_error.h"
#include "vfs/nfs_handles.h"

namespace halvora::vfs {

// The keys with a file or a companion in one folder. Changes to the folder
// are made under mu, so what is held never lags behind the folder.
class FinderMeta::Held {
 public:
  explicit Held(std::string dir) : dir_(std::move(dir)) {}

  // The lock every change of the folder is made under, the keys loaded.
  std::unique_lock<std::mutex> Lock() {
    std::unique_lock lock(mu_);
    if (!loaded_) Load();
    return lock;
  }
  bool Has(uint64_t key) const { return keys_.contains(key); }
  void Add(uint64_t key) { keys_.insert(key); }
  void Drop(uint64_t key) { keys_.erase(key); }

  // One per folder in the process.
  static std::shared_ptr<Held> For(const std::string& dir) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::weak_ptr<Held>> all;
    std::lock_guard lock(mu);
    auto& slot = all[dir];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<Held>(dir);
      slot = held;
    }
    return held;
  }

 private:
  void Load() {
    loaded_ = true;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return;  // no folder yet: nothing held
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() < 16) continue;
      char* end = nullptr;
      std::string hex(name.substr(0, 16));
      uint64_t key = std::strtoull(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 16) keys_.insert(key);
    }
    ::closedir(d);
  }

  std::string dir_;
  std::mutex mu_;
  bool loaded_ = false;
  std::unordered_set<uint64_t> keys_;
};

FinderMeta::FinderMeta(std::string dir) : dir_(std::move(dir)), held_(Held::For(dir_)) {}

std::string FinderMeta::KeyFile(uint64_t key) const {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
  return dir_ + "/" + hex;
}

base::Status FinderMeta::EnsureDir() const {
  if (::mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno == ENOENT) return base::MakeDirs(dir_, 0700);
  return base::FailErrno("mkdir " + dir_, errno);
}

base::Status FinderMeta::RememberPath(const std::string& path) const {
  if (auto st = EnsureDir(); !st) return st;
  uint64_t key = JunkKey(path);
  auto lock = held_->Lock();
  held_->Add(key);
  std::string file = PathFile(key);
  // Finder looks its files up far more often than it creates them; a
  // companion that already says the right thing needs no rewrite.
  if (auto held = base::ReadFile(file); held && *held == path) return {};
  return base::WriteFileAtomic(file, path, 0600);
}

base::Result<std::string> FinderMeta::PathOf(uint64_t key) const { return base::ReadFile(PathFile(key)); }

base::Result<int> FinderMeta::Open(const std::string& path, int flags) const {
  if (auto st = EnsureDir(); !st) return base::Fail(st.error());
  if (flags & O_CREAT) {
    if (auto st = RememberPath(path); !st) return base::Fail(st.error());
  }
  // The key is held from the companion on, so the file is never missed.
  int fd = ::open(KeyFile(JunkKey(path)).c_str(), (flags & ~O_EXCL) | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(DrivePathError("open", path, errno));
  return fd;
}

base::Result<struct stat> FinderMeta::Stat(const std::string& path) const {
  struct stat st {};
  if (::stat(KeyFile(JunkKey(path)).c_str(), &st) != 0) return base::Fail(DrivePathError("stat", path, errno));
  return st;
}

void FinderMeta::Remove(const std::string& path) const {
  uint64_t key = JunkKey(path);
  auto lock = held_->Lock();
  if (!held_->Has(key)) return;
  held_->Drop(key);
  ::unlink(KeyFile(key).c_str());
  ::unlink(PathFile(key).c_str());
}

base::Status FinderMeta::Rename(const std::string& from, const std::string& to) const {
  uint64_t old_key = JunkKey(from);
  uint64_t new_key = JunkKey(to);
  auto lock = held_->Lock();
  if (!held_->Has(old_key) || ::rename(KeyFile(old_key).c_str(), KeyFile(new_key).c_str()) != 0) {
    return base::Fail(DrivePathError("rename", from, ENOENT));
  }
  ::unlink(PathFile(old_key).c_str());
  held_->Drop(old_key);
  held_->Add(new_key);
  return base::WriteFileAtomic(PathFile(new_key), to, 0600);
}

void FinderMeta::SetTimes(const std::string& path, std::chrono::system_clock::time_point atime,
                          std::chrono::system_clock::time_point mtime) const {
  auto ts = [](std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec s{};
    s.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    s.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (s.tv_nsec < 0) {
      s.tv_nsec += 1'000'000'000;
      --s.tv_sec;
    }
    return s;
  };
  timespec times[2] = {ts(atime), ts(mtime)};
  ::utimensat(AT_FDCWD, KeyFile(JunkKey(path)).c_str(), times, 0);
}

}  // namespace halvora::vfs
