// The two interfaces the NFS server serves: a path-based filesystem with open
// files, and a handler that accepts mounts, reports capacity and turns paths
// into opaque file handles and back. The protocol code knows nothing else
// about what it serves; the drive implements both over its own store.
//
// Paths handed to a Filesystem are absolute, "/"-separated and built with the
// filesystem's own Join. Every error is a base::Error; the server answers the
// client with the NFS status that matches the error's kind (see status.h).
//
// What the server calls, per NFS procedure (every handle goes through
// Handler::FromHandle first, whose attributes, when it gives them, stand in
// for the Lstat of the object itself; new objects get Handler::HandleOf):
//   GETATTR, ACCESS, COMMIT, attributes in replies   Lstat
//   LOOKUP          Lstat of the folder and of the child
//   READ            Lstat, Open, ReadAt, Close
//   WRITE           OpenFile(O_RDWR), Seek(SEEK_SET), Write, Close (a failed
//                   Close fails the WRITE: it is where writes are recorded)
//   SETATTR         size: OpenFile(O_RDWR, plus O_TRUNC for size 0), Truncate
//                   when above 0, Close; mode: Chmod; owner: Chown; times:
//                   Chtimes with both times (unchanged ones as they were)
//   CREATE          OpenFile(O_RDWR|O_CREAT|O_EXCL, perm), Close; when that
//                   fails with kExists, Lstat decides (an unchecked create of
//                   a file sets its size as asked), then Lstat of the new file
//   MKDIR           Lstat (an existing name is EXIST), MkdirAll(path, perm)
//   REMOVE, RMDIR   Lstat (kind check), Remove, InvalidateHandle
//   RENAME          Lstat of both names, Rename, InvalidateHandle of a
//                   replaced object; a folder into its own subtree is refused
//                   before the filesystem sees it
//   READDIR(PLUS)   ReadDir once per listing (kept while the client pages)
//   FSSTAT          Handler::FSStat;  MNT: Handler::Mount, ToHandle(root)
// SYMLINK, READLINK, MKNOD and LINK answer NFS3ERR_NOTSUPP without a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvora::nfs3 {

using Time = std::chrono::system_clock::time_point;

// What Stat, Lstat and ReadDir report for one file or folder.
struct FileInfo {
  std::string name;    // last path element; "/" for the root
  int64_t size = 0;
  uint32_t mode = 0;   // permission bits (07777) plus S_IFDIR or S_IFREG
  Time mtime{};
  Time atime{};        // the epoch means "same as mtime"
  Time ctime{};        // the epoch means "same as mtime"
  uint32_t nlink = 1;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t fileid = 0;

  bool IsDir() const;
};

// One open file. The server opens a file for each READ, WRITE or size change
// and always closes it, so Close is where an implementation records writes.
class File {
 public:
  virtual ~File() = default;

  virtual std::string Name() const = 0;
  // Read and Write use and advance the file position. A short count from a
  // read means end of file; 0 at or past the end is not an error.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  virtual base::Result<size_t> Write(std::span<const char> buf) = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new position.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Status Truncate(int64_t size) = 0;
  virtual base::Status Lock() = 0;
  virtual base::Status Unlock() = 0;
  virtual base::Status Close() = 0;
};

// Bits of Filesystem::Capabilities.
enum Capability : uint32_t {
  kCapWrite = 1,
  kCapRead = 2,
  kCapReadAndWrite = 4,
  kCapSeek = 8,
  kCapTruncate = 16,
  kCapLock = 32,
};

class Filesystem {
 public:
  virtual ~Filesystem() = default;

  // OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0644).
  virtual base::Result<std::unique_ptr<File>> Create(const std::string& name) = 0;
  // OpenFile(name, O_RDONLY, 0).
  virtual base::Result<std::unique_ptr<File>> Open(const std::string& name) = 0;
  // flags are the POSIX open flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT,
  // O_EXCL, O_TRUNC); perm the permission bits of a file it creates.
  virtual base::Result<std::unique_ptr<File>> OpenFile(const std::string& name, int flags,
                                                       uint32_t perm) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& name) = 0;
  virtual base::Result<FileInfo> Lstat(const std::string& name) = 0;
  // The folder's entries, in the order they should be listed.
  virtual base::Result<std::vector<FileInfo>> ReadDir(const std::string& name) = 0;
  virtual base::Status MkdirAll(const std::string& name, uint32_t perm) = 0;
  // Removes a file or an empty folder.
  virtual base::Status Remove(const std::string& name) = 0;
  // Replaces an existing file or empty folder at newname.
  virtual base::Status Rename(const std::string& oldname, const std::string& newname) = 0;
  virtual base::Status Chmod(const std::string& name, uint32_t mode) = 0;
  virtual base::Status Chown(const std::string& name, uint32_t uid, uint32_t gid) = 0;
  virtual base::Status Lchown(const std::string& name, uint32_t uid, uint32_t gid) = 0;
  virtual base::Status Chtimes(const std::string& name, Time atime, Time mtime) = 0;
  virtual base::Result<std::unique_ptr<File>> TempFile(const std::string& dir,
                                                       const std::string& prefix) = 0;
  virtual base::Status Symlink(const std::string& target, const std::string& link) = 0;
  virtual base::Result<std::string> Readlink(const std::string& link) = 0;
  virtual base::Result<std::shared_ptr<Filesystem>> Chroot(const std::string& path) = 0;
  // The path of the given elements; no elements name the root.
  virtual std::string Join(const std::vector<std::string>& elements) const = 0;
  virtual std::string Root() const = 0;
  virtual uint32_t Capabilities() const = 0;
};

// MOUNT protocol statuses a handler may answer a mount with.
enum class MountStatus : uint32_t {
  kOk = 0,
  kPerm = 1,
  kNoEnt = 2,
  kIO = 5,
  kAccess = 13,
  kNotDir = 20,
  kInvalid = 22,
  kNameTooLong = 63,
  kNotSupported = 10004,
  kServerFault = 10006,
};

// RPC authentication flavours a mount may offer.
inline constexpr uint32_t kAuthNone = 0;
inline constexpr uint32_t kAuthSys = 1;

struct MountRequest {
  std::string dirpath;  // the export path the client asked for
  std::string peer;     // "address:port" of the client
};

struct MountResult {
  MountStatus status = MountStatus::kOk;
  std::shared_ptr<Filesystem> fs;      // required when status is kOk
  std::vector<uint32_t> auth_flavors;  // offered to the client
};

// Capacity figures for FSSTAT.
struct FsStats {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t avail_bytes = 0;
  uint64_t total_files = 0;
  uint64_t free_files = 0;
  uint64_t avail_files = 0;
};

// What a file handle names.
struct HandleTarget {
  std::shared_ptr<Filesystem> fs;
  std::vector<std::string> path;  // elements below the root; empty = the root
  // The object's attributes, when resolving the handle read them anyway:
  // the server then answers from them instead of looking the path up again.
  std::optional<FileInfo> info;
};

using Handle = std::vector<uint8_t>;

class Handler {
 public:
  virtual ~Handler() = default;

  virtual MountResult Mount(const MountRequest& req) = 0;
  virtual base::Result<FsStats> FSStat(Filesystem& fs) = 0;
  // An empty handle means the path has no handle (nothing there).
  virtual Handle ToHandle(Filesystem& fs, const std::vector<std::string>& path) = 0;
  // The handle of an object whose attributes were just read (a lookup, a
  // create, a listing entry). A handler whose handles derive from those
  // attributes overrides it to skip the lookup ToHandle makes.
  virtual Handle HandleOf(Filesystem& fs, const std::vector<std::string>& path, const FileInfo&) {
    return ToHandle(fs, path);
  }
  // kBadHandle for a handle this handler never makes, kStale for one whose
  // object is gone.
  virtual base::Result<HandleTarget> FromHandle(std::span<const uint8_t> handle) = 0;
  // Called after the object a handle names was removed or replaced.
  virtual base::Status InvalidateHandle(Filesystem& fs, std::span<const uint8_t> handle) = 0;
  // How many handles the handler can keep resolvable at once.
  virtual int HandleLimit() const = 0;
  // Held while a call that never waits is answered (see
  // Dispatcher::AnswersAtOnce): a handler can keep what the call's several
  // lookups share, such as one read transaction of its store.
  virtual std::shared_ptr<void> QuickCallScope() { return nullptr; }
  // Whether reading a file gives up inside a RefuseWaits scope
  // (base/sync/wait_refusal.h) when its contents are not at hand, instead
  // of waiting for them, as a small WRITE's open does. Only then is a small
  // READ answered on the connection's reader rather than by a worker.
  virtual bool ReadsGiveWay() const { return false; }
  // Whether a call that makes, removes or renames something was carried out
  // already, under the name the server gave it while answering it
  // (base::AnsweringCall): a filesystem that records that name with its
  // change answers here for calls whose answers a restart lost.
  virtual bool CallDone(std::string_view) { return false; }
};

}  // namespace halvora::nfs3
