// Synchronous NFS version 3 calls on file handles, for the FUSE workers.
//
// A libnfs context is not thread-safe, so each Connection is one TCP
// connection used by one worker at a time; the pool hands them out. Calls are
// sent with libnfs's raw NFS3 functions (handle-based, like the kernel's own
// FUSE requests) and the worker waits for the reply by servicing the socket
// itself. Large reads and writes are split into the server's preferred
// transfer size and sent back to back on the one connection, so a 1 MiB FUSE
// request costs one round trip of pipelined RPCs.
//
// Waits have no time limit of their own ("hard" mount): a slow server, for
// example one fetching a file from the cloud, is waited for. What ends a wait
// is the connection dropping or the watchdog declaring the server gone; the
// FUSE side then sends the call again on a fresh connection.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync/spin_wait.h"

struct nfs_context;
struct rpc_context;

namespace halvora::nfsmount {

// An NFS file handle, as opaque bytes.
using Fh = std::string;

struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 2049;
  int mount_port = 2049;
  std::string export_path = "/";
  // Where the server writes the port it listens on. When set, every new
  // connection reads it first, so a server that comes back on another
  // port is followed there; the two ports above count only while it
  // cannot be read.
  std::string port_file;
};

// The port in a port file (a decimal number on its first line), or 0 when
// the file is missing or holds no port.
int ReadPortFile(const std::string& path);
// ep with its ports taken from its port file, when that names one.
Endpoint Resolve(const Endpoint& ep);

struct DirEntry {
  std::string name;
  uint64_t fileid = 0;
  uint64_t cookie = 0;
  bool has_attr = false;
  bool has_fh = false;
  struct stat attr {};
  Fh fh;
};

struct TimeChange {
  enum How { kKeep, kServerNow, kClient } how = kKeep;
  struct timespec ts {};
};

struct AttrChange {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint64_t> size;
  TimeChange atime, mtime;
};

// The transfer sizes the server prefers, capped to what we send at once.
struct Limits {
  uint32_t read_max = 64 * 1024;
  uint32_t write_max = 64 * 1024;
  uint32_t dir_max = 64 * 1024;
};

// A fresh id for a call that makes, removes or renames something: unique in
// this process and unlikely to be another mount program's. Such a call keeps
// its id when it is sent again on a new connection (its first answer lost
// to a server restarting), so that the server knows it for the same call
// and, when the first attempt was carried out, says so instead of failing
// on what that attempt left ("no such file" for a rename that landed).
uint32_t NewCallId();

// How long each call of a connection's handshake waits for the server once
// the drive is up: a server that accepts and never answers must not hold a
// worker or the watchdog for ever.
inline constexpr std::chrono::milliseconds kOpenLimit{5000};

// Every method returns 0 or a positive errno. The calls that take an id
// (NewCallId) send it as their transaction id; without one they take a
// fresh one.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the NFS program; gone (may be null) ends every wait early,
  // and each call of the handshake waits at most limit.
  static base::Result<std::unique_ptr<Connection>> Open(const Endpoint& ep,
                                                        const std::atomic<bool>* gone,
                                                        std::chrono::milliseconds limit = kOpenLimit);

  // True once the connection failed; it must then be thrown away.
  bool broken() const { return broken_; }
  void set_limits(const Limits& l) { limits_ = l; }

  // NULL procedure, answered within the deadline or the connection is broken.
  int Ping(std::chrono::milliseconds deadline);
  int FsInfo(const Fh& root, Limits* out);
  int GetAttr(const Fh& fh, struct stat* st);
  // The file-system id in fh's attributes: the server's drive identity.
  int FsId(const Fh& fh, uint64_t* fsid);
  int SetAttr(const Fh& fh, const AttrChange& change, struct stat* st);
  int Lookup(const Fh& dir, const std::string& name, Fh* fh, struct stat* st);
  int ReadLink(const Fh& fh, std::string* target);
  // Reads up to size bytes; *got < size only at end of file.
  int Read(const Fh& fh, uint64_t offset, size_t size, char* buf, size_t* got);
  // Writes all of buf (stable on the server before it answers).
  int Write(const Fh& fh, uint64_t offset, const char* buf, size_t size, size_t* wrote);
  int Commit(const Fh& fh);
  int Create(const Fh& dir, const std::string& name, uint32_t mode, bool exclusive, Fh* fh,
             struct stat* st, uint32_t id = 0);
  int Mkdir(const Fh& dir, const std::string& name, uint32_t mode, Fh* fh, struct stat* st, uint32_t id = 0);
  int Symlink(const Fh& dir, const std::string& name, const std::string& target, Fh* fh,
              struct stat* st);
  int Mknod(const Fh& dir, const std::string& name, uint32_t mode, dev_t rdev, Fh* fh,
            struct stat* st);
  int Link(const Fh& fh, const Fh& dir, const std::string& name);
  int Remove(const Fh& dir, const std::string& name, uint32_t id = 0);
  int Rmdir(const Fh& dir, const std::string& name, uint32_t id = 0);
  int Rename(const Fh& from_dir, const std::string& from, const Fh& to_dir, const std::string& to,
             uint32_t id = 0);
  // The whole listing, with handles and attributes where the server gives them.
  int ReadDir(const Fh& dir, std::vector<DirEntry>* out);
  int FsStat(const Fh& fh, struct statvfs* out);

 private:
  struct Slot;
  Connection() = default;
  static void OnReply(rpc_context* rpc, int status, void* data, void* slot);

  // Sends one RPC and waits; on_reply runs inside libnfs's callback (the
  // decoded reply is freed when it returns) and yields an NFS status. A
  // non-zero id is sent as the call's transaction id.
  template <class Args>
  int Call(int (*send)(rpc_context*, void (*)(rpc_context*, int, void*, void*), Args*, void*),
           Args* args, std::function<uint32_t(void*)> on_reply, uint32_t id = 0);
  // Services the socket until every slot has its reply. Returns false when
  // the connection broke (then the context is already torn down).
  bool WaitAll(Slot* const* slots, size_t n,
               std::optional<std::chrono::steady_clock::time_point> deadline = {});
  void Break();
  // READ or WRITE of size bytes at offset in chunk-sized requests, all in
  // flight at once, until *done reaches size. setup(part, at) fills what is
  // particular to the operation (at = the part's place in the caller's
  // buffer) and part.slot.on_reply; send issues it. When a part comes back
  // short, at_short(part) gives the result to return, or nothing to carry
  // on from where the server stopped. The server's "try later" pauses and
  // resends what is left.
  template <class Args, class Setup, class Send, class AtShort>
  int Transfer(const Fh& fh, uint64_t offset, size_t size, size_t chunk, size_t* done, Setup setup, Send send,
               AtShort at_short);
  int FinishCreate(const Fh& dir, const std::string& name, int err, bool has_fh, Fh* fh,
                   bool has_attr, struct stat* st);
  int ReadDirPlain(const Fh& dir, std::vector<DirEntry>* out);

  nfs_context* nfs_ = nullptr;
  rpc_context* rpc_ = nullptr;
  const std::atomic<bool>* gone_ = nullptr;
  bool broken_ = false;
  bool no_readdirplus_ = false;
  Limits limits_;
  // The server answers most calls within tens of microseconds and makes a
  // file within a few hundred; a wait that outlasts that sleeps.
  base::SpinWait spin_{std::chrono::microseconds(300)};
};

// Asks the server's MOUNT program for the export's root handle, giving up
// at deadline.
base::Result<Fh> MountExport(const Endpoint& ep, std::chrono::steady_clock::time_point deadline);

// Up to max_size connections, opened when needed and replaced when broken.
class ConnectionPool {
 public:
  ConnectionPool(Endpoint ep, size_t max_size, const std::atomic<bool>* gone);
  ~ConnectionPool();

  class Lease {
   public:
    Lease() = default;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> c) : pool_(pool), c_(std::move(c)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease();
    explicit operator bool() const { return c_ != nullptr; }
    Connection* operator->() const { return c_.get(); }

   private:
    ConnectionPool* pool_ = nullptr;
    std::unique_ptr<Connection> c_;
  };

  // Blocks while every connection is busy; an empty lease when no
  // connection can be made.
  Lease Acquire();
  void set_limits(const Limits& l);
  // Runs on every connection the pool opens before it is handed out; a
  // connection it refuses is closed and the Acquire comes back empty.
  void set_check(std::function<bool(Connection&)> check);
  // How long each call of a new connection's handshake may wait.
  void set_open_limit(std::chrono::milliseconds limit);
  Limits limits() const;

 private:
  void Return(std::unique_ptr<Connection> c);

  const Endpoint ep_;
  const size_t max_size_;
  const std::atomic<bool>* gone_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // idle plus leased
  Limits limits_;
  std::function<bool(Connection&)> check_;
  std::chrono::milliseconds open_limit_ = kOpenLimit;
};

}  // namespace halvora::nfsmount
