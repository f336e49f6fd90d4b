// The in-memory tree behind the server's tests and benchmark.
#include "nfs3/testing/mem_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/sync/wait_refusal.h"

namespace halvora::nfs3::testing {

namespace {

using base::ErrorKind;

// Empty pieces are dropped, so "//a//b/" gives {"a","b"}. Both "" and "/" give nothing, which
// LookupLocked treats as the root.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Parts the path and rebuilds the parent from every part but the last. "/a/b/c" gives
// {"/a/b","c"}, "c" gives {"/","c"}, "/a/b/" gives {"/a","b"} and "/" gives {"/",""}.
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  auto parts = Split(path);
  if (parts.empty()) return {"/", ""};
  std::string last = parts.back();
  parts.pop_back();
  std::string parent = "/";
  // The first part is joined straight onto the leading "/", so the parent never starts with "//".
  for (size_t i = 0; i < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
  return {parent, last};
}

// The kNotFound kind is what OpenFile and MkdirAll test to decide that a missing path may be
// created.
base::Error NotFound(const char* op, const std::string& path) {
  return base::Error(std::string(op) + " " + path + ": no such file or directory",
                     ErrorKind::kNotFound);
}

}  // namespace

// An open handle on one node. Its bytes live either in the node's data string or, when a data
// directory is set, in the node's blob file read through fd_. It keeps the tree alive through fs_
// and counts itself in open_files_ from construction until Close or destruction, whichever comes
// first.
class MemFile : public File {
 public:
  MemFile(std::shared_ptr<MemFS> fs, std::shared_ptr<MemFS::Node> node, std::string name,
          bool writable, int fd)
      : fs_(std::move(fs)), node_(std::move(node)), name_(std::move(name)), writable_(writable),
        fd_(fd) {
    fs_->open_files_++;
  }
  // Only a handle that was never closed decrements the count here, so a closed handle is not
  // counted off twice.
  ~MemFile() override {
    if (!closed_) {
      fs_->open_files_--;
      if (fd_ >= 0) ::close(fd_);
    }
  }

  std::string Name() const override { return name_; }

  // Reads at pos_ and moves pos_ by the bytes actually read, only on success.
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = ReadAt(buf, pos_);
    if (n) pos_ += static_cast<int64_t>(*n);
    return n;
  }

  // Does not move pos_. Between the refusal check and the copy, the call counts itself in reads_,
  // sleeps for any read delay and blocks while reads are held.
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    // A held or slow read stands for contents that are not at hand: where
    // the caller must not wait, it gives up as the drive's reads do.
    if (base::WaitsRefused() && (fs_->read_delay_ms_.load() > 0 || fs_->ReadsHeld())) {
      base::Refuse();
      return base::Fail(name_ + ": busy", base::ErrorKind::kUnavailable);
    }
    // reads_ is the number of reads in flight. The loop raises max_reads_ to the new peak. On
    // failure compare_exchange_weak reloads seen, and the loop stops once the peak is at least
    // now.
    int now = ++fs_->reads_;
    int seen = fs_->max_reads_.load();
    while (now > seen && !fs_->max_reads_.compare_exchange_weak(seen, now)) {
    }
    if (int ms = fs_->read_delay_ms_.load(); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    {
      std::unique_lock lock(fs_->hold_mu_);
      // Blocks here from HoldReads until ReleaseReads clears the flag and wakes all waiters.
      fs_->hold_cv_.wait(lock, [&] { return !fs_->hold_reads_; });
    }
    size_t n = 0;
    if (fd_ >= 0) {
      // Loops until the buffer is full or pread reports end of file, so a read across the end
      // gives fewer bytes. For example, 10 bytes on disk and off 6 give 4.
      while (n < buf.size()) {
        ssize_t r = ::pread(fd_, buf.data() + n, buf.size() - n, off + static_cast<int64_t>(n));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          // The in-flight count is dropped on the error path as well, so reads_ stays balanced.
          --fs_->reads_;
          return base::FailErrno("read " + name_, errno);
        }
        if (r == 0) break;
        n += static_cast<size_t>(r);
      }
    } else {
      std::lock_guard lock(fs_->mu_);
      const std::string& d = node_->data;
      // A negative offset, or one at or past the end, gives 0 bytes. Otherwise it copies
      // min(buffer, remaining): with 10 bytes, off 6 and an 8-byte buffer, n is 4.
      if (off >= 0 && static_cast<size_t>(off) < d.size()) {
        n = std::min(buf.size(), d.size() - static_cast<size_t>(off));
        std::memcpy(buf.data(), d.data() + off, n);
      }
    }
    --fs_->reads_;
    return n;
  }

  // Writes at pos_, overwriting rather than appending, then moves pos_ to the end of what was
  // written and updates the node's mtime.
  base::Result<size_t> Write(std::span<const char> buf) override {
    if (!writable_) return base::Fail("write " + name_ + ": bad file descriptor", ErrorKind::kPermission);
    if (fd_ >= 0) {
      size_t done = 0;
      while (done < buf.size()) {
        ssize_t w = ::pwrite(fd_, buf.data() + done, buf.size() - done, pos_ + static_cast<int64_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::FailErrno("write " + name_, errno);
        done += static_cast<size_t>(w);
      }
      pos_ += static_cast<int64_t>(done);
      // The node's fields are shared with lookups and stats, so mtime changes under mu_.
      std::lock_guard lock(fs_->mu_);
      node_->mtime = std::chrono::system_clock::now();
      return done;
    }
    std::lock_guard lock(fs_->mu_);
    std::string& d = node_->data;
    // After a Seek past the end, resize fills the gap between the old size and pos_ with zero
    // bytes.
    size_t end = static_cast<size_t>(pos_) + buf.size();
    // Grow geometrically: a file written front to back must not be copied
    // on every write.
    if (d.capacity() < end) d.reserve(std::max(end, 2 * d.capacity()));
    if (d.size() < end) d.resize(end);
    std::memcpy(d.data() + pos_, buf.data(), buf.size());
    pos_ = static_cast<int64_t>(end);
    node_->mtime = std::chrono::system_clock::now();
    return buf.size();
  }

  // A whence other than the three leaves pos_ unchanged. The result is always the position after
  // the call.
  base::Result<int64_t> Seek(int64_t off, int whence) override {
    if (whence == SEEK_SET) {
      pos_ = off;
    } else if (whence == SEEK_CUR) {
      pos_ += off;
    } else if (whence == SEEK_END) {
      // With a blob, the size comes from the file, because the node's data string is not used.
      if (fd_ >= 0) {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return base::FailErrno("seek " + name_, errno);
        pos_ = st.st_size + off;
      } else {
        std::lock_guard lock(fs_->mu_);
        pos_ = static_cast<int64_t>(node_->data.size()) + off;
      }
    }
    return pos_;
  }

  // A blob is cut or extended with ftruncate. In-memory data is resized, and growing it fills with
  // zeros. Either way the node's mtime is set to now.
  base::Status Truncate(int64_t size) override {
    if (!writable_) return base::Fail("truncate " + name_ + ": bad file descriptor", ErrorKind::kPermission);
    if (fd_ >= 0 && ::ftruncate(fd_, size) != 0) return base::FailErrno("truncate " + name_, errno);
    std::lock_guard lock(fs_->mu_);
    if (fd_ < 0) node_->data.resize(static_cast<size_t>(size));
    node_->mtime = std::chrono::system_clock::now();
    return {};
  }

  // Locking is accepted and does nothing.
  base::Status Lock() override { return {}; }
  base::Status Unlock() override { return {}; }

  // A second Close fails with kInvalid. The handle counts as closed before close(2) runs, so it
  // leaves open_files_ even when close fails.
  base::Status Close() override {
    if (closed_) return base::Fail("close " + name_ + ": file already closed", ErrorKind::kInvalid);
    closed_ = true;
    fs_->open_files_--;
    if (fd_ >= 0 && ::close(fd_) != 0) return base::FailErrno("close " + name_, errno);
    return {};
  }

 private:
  std::shared_ptr<MemFS> fs_;
  std::shared_ptr<MemFS::Node> node_;
  std::string name_;
  bool writable_;
  int fd_;  // -1: the bytes are in node_->data
  // Shared by Read, Write and Seek. ReadAt leaves it alone.
  int64_t pos_ = 0;
  bool closed_ = false;
};

// MemFile, Mount and FromHandle call shared_from_this, which needs an owning shared_ptr, so
// instances are made here.
std::shared_ptr<MemFS> MemFS::New(std::string data_dir) {
  return std::shared_ptr<MemFS>(new MemFS(std::move(data_dir)));
}

// The root is inode 1 and every node sits in nodes_ by inode. Lookups start from nodes_.at(1), and
// PathLocked stops climbing there.
MemFS::MemFS(std::string data_dir) : data_dir_(std::move(data_dir)) {
  auto root = std::make_shared<Node>();
  root->ino = 1;
  root->dir = true;
  root->perm = 0755;
  root->mtime = root->atime = std::chrono::system_clock::now();
  nodes_[1] = root;
}

// Every ReadAt after this blocks until ReleaseReads.
void MemFS::HoldReads() {
  std::lock_guard lock(hold_mu_);
  hold_reads_ = true;
}

bool MemFS::ReadsHeld() {
  std::lock_guard lock(hold_mu_);
  return hold_reads_;
}

// The flag is cleared under the lock, but waiters are woken after it is released so they do not at
// once block on hold_mu_.
void MemFS::ReleaseReads() {
  {
    std::lock_guard lock(hold_mu_);
    hold_reads_ = false;
  }
  hold_cv_.notify_all();
}

// From now on, any OpenFile with O_CREAT whose last path part equals name blocks for good, counted
// in creates_held_.
void MemFS::HoldCreatesOf(const std::string& name) {
  std::lock_guard lock(hold_mu_);
  hold_create_ = name;
}

// Lookups of exactly this path string then fail with err. Matching is by string, so "/a" and "a"
// are different paths.
void MemFS::FailPath(const std::string& path, base::Error err) {
  std::lock_guard lock(mu_);
  failures_[path] = std::move(err);
}

// Reads failures_ without locking, so callers must hold mu_.
base::Status MemFS::CheckFail(const std::string& path) {
  auto it = failures_.find(path);
  if (it != failures_.end()) return base::Fail(it->second);
  return {};
}

// Checks injected failures first, then walks from the root one part at a time. A non-directory
// part gives kNotDir and a missing part gives kNotFound.
base::Result<std::shared_ptr<MemFS::Node>> MemFS::LookupLocked(const std::string& path,
                                                              const char* op) {
  if (auto f = CheckFail(path); !f) return base::Fail(f.error());
  auto n = nodes_.at(1);
  for (const auto& part : Split(path)) {
    if (!n->dir) return base::Fail(std::string(op) + " " + path + ": not a directory", ErrorKind::kNotDir);
    auto it = n->children.find(part);
    if (it == n->children.end()) return base::Fail(NotFound(op, path));
    n = nodes_.at(it->second);
  }
  return n;
}

// Reports fixed link counts (2 for a directory, 1 for a file) and the process's effective uid and
// gid, since Chown stores nothing.
FileInfo MemFS::InfoLocked(const Node& n) const {
  FileInfo fi;
  fi.name = n.ino == 1 ? "/" : n.name;
  fi.size = static_cast<int64_t>(n.data.size());
  struct stat st;
  // With a data directory, a file's size is its blob's size. If stat fails, the data string's size
  // stands.
  if (!data_dir_.empty() && !n.dir && ::stat(BlobPath(n.ino).c_str(), &st) == 0) fi.size = st.st_size;
  fi.mode = (n.dir ? S_IFDIR : S_IFREG) | n.perm;
  fi.mtime = n.mtime;
  fi.atime = n.atime;
  fi.nlink = n.dir ? 2 : 1;
  fi.uid = static_cast<uint32_t>(::geteuid());
  fi.gid = static_cast<uint32_t>(::getegid());
  fi.fileid = n.ino;
  return fi;
}

// Climbs parent links to the root, then joins the names in reverse. File c under b under a gives
// "/a/b/c", and the root gives "/".
std::string MemFS::PathLocked(const Node& n) const {
  std::vector<const std::string*> parts;
  const Node* cur = &n;
  while (cur->ino != 1) {
    parts.push_back(&cur->name);
    cur = nodes_.at(cur->parent).get();
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "/" + **it;
  return out.empty() ? "/" : out;
}

// 0 stands for a failed lookup.
uint64_t MemFS::InodeOf(const std::string& path) {
  std::lock_guard lock(mu_);
  auto n = LookupLocked(path, "stat");
  return n ? (*n)->ino : 0;
}

base::Result<std::string> MemFS::Contents(const std::string& path) {
  std::lock_guard lock(mu_);
  auto n = LookupLocked(path, "read");
  if (!n) return base::Fail(n.error());
  // With a data directory the bytes are in the blob file, not in the node.
  if (!data_dir_.empty()) return base::ReadFile(BlobPath((*n)->ino));
  return (*n)->data;
}

// Creates or truncates the file, writes all of data, then closes. A failed write returns and
// leaves the handle to close on destruction.
base::Status MemFS::Put(const std::string& path, std::string data) {
  auto f = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!f) return base::Fail(f.error());
  if (auto w = (*f)->Write(data); !w) return base::Fail(w.error());
  return (*f)->Close();
}

base::Result<std::unique_ptr<File>> MemFS::Create(const std::string& name) {
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
}

base::Result<std::unique_ptr<File>> MemFS::Open(const std::string& name) {
  return OpenFile(name, O_RDONLY, 0);
}

// The create hold is checked before mu_ is taken, so a held create does not stop other operations
// on the tree.
base::Result<std::unique_ptr<File>> MemFS::OpenFile(const std::string& name, int flags,
                                                    uint32_t perm) {
  if (flags & O_CREAT) {
    std::unique_lock hold(hold_mu_);
    if (!hold_create_.empty() && SplitLast(name).second == hold_create_) {
      ++creates_held_;
      // The predicate is never true, so notify_all from ReleaseReads wakes this thread only to
      // wait again.
      hold_cv_.wait(hold, [] { return false; });  // until the process ends
    }
  }
  std::lock_guard lock(mu_);
  auto now = std::chrono::system_clock::now();
  auto n = LookupLocked(name, "open");
  bool writable = (flags & O_ACCMODE) != O_RDONLY;
  if (!n) {
    // Only a missing path with O_CREAT is created. Any other failure, such as kNotDir or an
    // injected error, is returned as is.
    if (!(flags & O_CREAT) || n.error().kind() != ErrorKind::kNotFound) return base::Fail(n.error());
    auto [parent_path, last] = SplitLast(name);
    auto parent = LookupLocked(parent_path, "create");
    if (!parent) return base::Fail(parent.error());
    if (!(*parent)->dir) return base::Fail("create " + name + ": not a directory", ErrorKind::kNotDir);
    auto node = std::make_shared<Node>();
    node->ino = next_ino_++;
    node->parent = (*parent)->ino;
    node->name = last;
    // Permission bits that mask to zero fall back to 0644.
    node->perm = perm & 07777 ? perm & 07777 : 0644;
    node->mtime = node->atime = now;
    nodes_[node->ino] = node;
    (*parent)->children[last] = node->ino;
    (*parent)->mtime = now;
    n = node;
  } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
    return base::Fail("open " + name + ": file exists", ErrorKind::kExists);
  }
  if ((*n)->dir) return base::Fail("open " + name + ": is a directory", ErrorKind::kIsDir);
  // Truncation needs write access, so O_RDONLY|O_TRUNC keeps the data.
  bool truncate = writable && (flags & O_TRUNC);
  if (truncate) {
    (*n)->data.clear();
    (*n)->mtime = now;
  }
  int fd = -1;
  if (!data_dir_.empty()) {
    // O_CREAT is always set, so a node first made in memory gets its blob, mode 0600, on its first
    // open.
    fd = ::open(BlobPath((*n)->ino).c_str(),
                (writable ? O_RDWR : O_RDONLY) | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (fd < 0) return base::FailErrno("open " + name, errno);
  }
  return std::unique_ptr<File>(new MemFile(shared_from_this(), *n, name, writable, fd));
}

base::Result<FileInfo> MemFS::Stat(const std::string& name) { return Lstat(name); }

base::Result<FileInfo> MemFS::Lstat(const std::string& name) {
  std::lock_guard lock(mu_);
  auto n = LookupLocked(name, "stat");
  if (!n) return base::Fail(n.error());
  return InfoLocked(**n);
}

// The call is counted before the lookup, so failed calls count too.
base::Result<std::vector<FileInfo>> MemFS::ReadDir(const std::string& name) {
  readdir_calls_++;
  std::lock_guard lock(mu_);
  auto n = LookupLocked(name, "readdir");
  if (!n) return base::Fail(n.error());
  if (!(*n)->dir) return base::Fail("readdir " + name + ": not a directory", ErrorKind::kNotDir);
  std::vector<FileInfo> out;
  out.reserve((*n)->children.size());
  for (const auto& [child, ino] : (*n)->children) out.push_back(InfoLocked(*nodes_.at(ino)));
  return out;
}

// Creates only the last part of the path, and its parent must already exist. An existing directory
// succeeds and an existing file gives kExists.
base::Status MemFS::MkdirAll(const std::string& name, uint32_t perm) {
  std::lock_guard lock(mu_);
  if (auto n = LookupLocked(name, "mkdir")) {
    if ((*n)->dir) return {};
    return base::Fail("mkdir " + name + ": file exists", ErrorKind::kExists);
  } else if (n.error().kind() != ErrorKind::kNotFound) {
    return base::Fail(n.error());
  }
  auto [parent_path, last] = SplitLast(name);
  auto parent = LookupLocked(parent_path, "mkdir");
  if (!parent) return base::Fail(parent.error());
  if (!(*parent)->dir) return base::Fail("mkdir " + name + ": not a directory", ErrorKind::kNotDir);
  auto node = std::make_shared<Node>();
  node->ino = next_ino_++;
  node->parent = (*parent)->ino;
  node->name = last;
  node->dir = true;
  node->perm = perm & 07777 ? perm & 07777 : 0755;
  node->mtime = node->atime = std::chrono::system_clock::now();
  nodes_[node->ino] = node;
  (*parent)->children[last] = node->ino;
  return {};
}

// The root gives kPermission and a non-empty directory gives kNotEmpty. MemFile handles still open
// keep their node through shared_ptr after it leaves nodes_.
base::Status MemFS::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  auto n = LookupLocked(name, "remove");
  if (!n) return base::Fail(n.error());
  if ((*n)->ino == 1) return base::Fail("remove /: permission denied", ErrorKind::kPermission);
  if ((*n)->dir && !(*n)->children.empty()) {
    return base::Fail("rmdir " + name + ": directory not empty", ErrorKind::kNotEmpty);
  }
  // unlink's result is ignored, so a missing blob does not fail the removal.
  if (!data_dir_.empty()) ::unlink(BlobPath((*n)->ino).c_str());
  auto& parent = nodes_.at((*n)->parent);
  parent->children.erase((*n)->name);
  parent->mtime = std::chrono::system_clock::now();
  nodes_.erase((*n)->ino);
  return {};
}

// Moves a node under the new parent, replacing any target of the same type. Directories must be
// empty to be replaced.
base::Status MemFS::Rename(const std::string& oldname, const std::string& newname) {
  std::lock_guard lock(mu_);
  auto src = LookupLocked(oldname, "rename");
  if (!src) return base::Fail(src.error());
  auto [parent_path, last] = SplitLast(newname);
  auto parent = LookupLocked(parent_path, "rename");
  if (!parent) return base::Fail(parent.error());
  if (!(*parent)->dir) return base::Fail("rename " + newname + ": not a directory", ErrorKind::kNotDir);
  // Climbs from the new parent to the root. Finding the source there means moving a directory into
  // itself or below it: "/a" to "/a/b/c" reaches /a and gives kInvalid.
  for (uint64_t p = (*parent)->ino; p != 0; p = p == 1 ? 0 : nodes_.at(p)->parent) {
    if (p == (*src)->ino) return base::Fail("rename " + oldname + ": invalid argument", ErrorKind::kInvalid);
  }
  if (auto it = (*parent)->children.find(last); it != (*parent)->children.end()) {
    auto& dst = nodes_.at(it->second);
    // Renaming a node onto itself succeeds and changes nothing.
    if (dst == *src) return {};
    if (!dst->dir && (*src)->dir) return base::Fail("rename " + newname + ": not a directory", ErrorKind::kNotDir);
    if (dst->dir && !(*src)->dir) return base::Fail("rename " + newname + ": is a directory", ErrorKind::kIsDir);
    if (dst->dir && !dst->children.empty()) {
      return base::Fail("rename " + newname + ": directory not empty", ErrorKind::kNotEmpty);
    }
    // The replaced node and its blob are dropped before the source takes its name.
    if (!data_dir_.empty()) ::unlink(BlobPath(it->second).c_str());
    nodes_.erase(it->second);
    (*parent)->children.erase(it);
  }
  // Detaches the source from its old parent by its old name, then re-attaches it under the new
  // parent and name.
  nodes_.at((*src)->parent)->children.erase((*src)->name);
  (*src)->parent = (*parent)->ino;
  (*src)->name = last;
  (*parent)->children[last] = (*src)->ino;
  return {};
}

// Keeps only the permission bits. The file type comes from the node's dir flag.
base::Status MemFS::Chmod(const std::string& name, uint32_t mode) {
  std::lock_guard lock(mu_);
  auto n = LookupLocked(name, "chmod");
  if (!n) return base::Fail(n.error());
  (*n)->perm = mode & 07777;
  return {};
}

// Ownership changes are accepted and discarded. InfoLocked always reports the process's ids.
base::Status MemFS::Chown(const std::string&, uint32_t, uint32_t) { return {}; }
base::Status MemFS::Lchown(const std::string&, uint32_t, uint32_t) { return {}; }

base::Status MemFS::Chtimes(const std::string& name, Time atime, Time mtime) {
  std::lock_guard lock(mu_);
  auto n = LookupLocked(name, "chtimes");
  if (!n) return base::Fail(n.error());
  (*n)->atime = atime;
  (*n)->mtime = mtime;
  return {};
}

// kNotSupported reaches clients as NFS3ERR_NOTSUPP through StatusFromError.
base::Result<std::unique_ptr<File>> MemFS::TempFile(const std::string&, const std::string&) {
  return base::Fail("not supported", ErrorKind::kNotSupported);
}
base::Status MemFS::Symlink(const std::string&, const std::string&) {
  return base::Fail("not supported", ErrorKind::kNotSupported);
}
base::Result<std::string> MemFS::Readlink(const std::string&) {
  return base::Fail("not supported", ErrorKind::kNotSupported);
}
base::Result<std::shared_ptr<Filesystem>> MemFS::Chroot(const std::string&) {
  return base::Fail("not supported", ErrorKind::kNotSupported);
}

// Each element gets a leading "/", so {"a","b"} gives "/a/b" and no elements give "/".
std::string MemFS::Join(const std::vector<std::string>& elements) const {
  std::string out;
  for (const auto& e : elements) out += "/" + e;
  return out.empty() ? "/" : out;
}

uint32_t MemFS::Capabilities() const {
  return kCapWrite | kCapRead | kCapReadAndWrite | kCapSeek | kCapTruncate;
}

// Every mount request succeeds, exporting this tree with kAuthNone as its only flavour.
MountResult MemFS::Mount(const MountRequest&) {
  return MountResult{MountStatus::kOk, shared_from_this(), {kAuthNone}};
}

// Reports fixed figures: 1 TiB total, 512 GiB free and available, and 2147483647 files of each
// kind.
base::Result<nfs3::FsStats> MemFS::FSStat(Filesystem&) {
  nfs3::FsStats st;
  st.total_bytes = 1ull << 40;
  st.free_bytes = st.avail_bytes = 1ull << 39;
  st.total_files = st.free_files = st.avail_files = 2147483647;
  return st;
}

// A handle is 9 bytes: byte 0 is 1, then the inode in big-endian. Inode 258 gives 01 00 00 00 00
// 00 00 01 02. A path that is not found gives an empty handle.
Handle MemFS::ToHandle(Filesystem&, const std::vector<std::string>& path) {
  std::lock_guard lock(mu_);
  auto n = LookupLocked(Join(path), "handle");
  if (!n) return {};
  Handle h(9);
  h[0] = 1;
  for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<uint8_t>((*n)->ino >> (56 - 8 * i));
  return h;
}

// Undoes ToHandle. A wrong length or first byte gives kBadHandle and a removed inode gives kStale.
// The path is rebuilt from where the node is now, so handles still resolve after a rename.
base::Result<HandleTarget> MemFS::FromHandle(std::span<const uint8_t> handle) {
  if (handle.size() != 9 || handle[0] != 1) return base::Fail("bad handle", ErrorKind::kBadHandle);
  uint64_t ino = 0;
  for (int i = 0; i < 8; ++i) ino = (ino << 8) | handle[1 + i];
  std::lock_guard lock(mu_);
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) return base::Fail("stale handle", ErrorKind::kStale);
  return HandleTarget{shared_from_this(), Split(PathLocked(*it->second))};
}

// Only counts the calls. Handles stay valid while their inode exists.
base::Status MemFS::InvalidateHandle(Filesystem&, std::span<const uint8_t>) {
  invalidated_++;
  return {};
}

}  // namespace halvora::nfs3::testing
