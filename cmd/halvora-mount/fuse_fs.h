// The FUSE side of the drive: the kernel's low-level requests (by node id)
// answered with NFS3 calls (by file handle). Low-level FUSE because NFS is
// handle-based too: a request costs one RPC, never a walk down a path, and a
// renamed or open file keeps working because it is named by its handle.
//
// Caching follows the mount options the manager passes: attributes and names
// are cached for a second, missing names not at all ("nonegnamecache"), and
// locks stay local to this machine ("locallocks", the kernel's default when
// the file system implements no locking). A folder's listing is kept by the
// kernel for as long as the names and attributes it brought (see
// Drive::ListingFresh), so `ls -l` run again within that second costs no
// call at all, as on an NFS client. The kernel keeps no missing name; the
// one exception is ours: in a folder this mount made within that second, a
// name it has not made since is missing without a call (known_names.h), so
// copying a tree in does not ask about every name before making it.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "known_names.h"
#include "nfs_client.h"
#include "node_table.h"
#include "open_files.h"

namespace halvora::nfsmount {

struct DriveOptions {
  double attr_timeout = 1.0;
  double entry_timeout = 1.0;
  bool read_only = false;
  unsigned max_write = 1024 * 1024;  // also max_read and the read-ahead
};

class Drive {
 public:
  // gone is set by whoever decides the server will not come back; until
  // then a request whose connection drops is sent again on a new one.
  Drive(ConnectionPool& pool, NodeTable& nodes, DriveOptions options,
        const std::atomic<bool>* gone = nullptr)
      : pool_(pool), nodes_(nodes), options_(options), gone_(gone), known_(std::chrono::duration<double>(options.entry_timeout)) {}

  static const fuse_lowlevel_ops& Ops();

  // Runs once the kernel has finished its handshake with us, i.e. the mount
  // is live and being served.
  std::function<void()> on_init;

  ConnectionPool& pool() { return pool_; }
  NodeTable& nodes() { return nodes_; }
  OpenFiles& open_files() { return open_files_; }
  KnownNames& known() { return known_; }
  const DriveOptions& options() const { return options_; }
  bool gone() const { return gone_ != nullptr && gone_->load(); }
  // Requests inside the wait for the server (see WithConn). Once gone is
  // set, whoever ends the process waits for this to reach zero: a request
  // still waiting when /dev/fuse closes fails with the kernel's "connection
  // aborted" instead of our "timed out".
  std::atomic<int>& waiting() { return waiting_; }
  // The session whose end (the drive unmounted) stops requests still
  // waiting for the server.
  void set_session(fuse_session* se) { session_.store(se); }
  bool unmounted() const {
    fuse_session* se = session_.load();
    return se != nullptr && fuse_session_exited(se);
  }

  // A folder's whole listing, with names and attributes, was handed to the
  // kernel; a change through this mount to the folder's entries forgets
  // that. A listing is fresh for the names' cache time: while it is, the
  // kernel may answer a new listing of the folder from its own copy. It
  // checks the folder's modification time first, so a change the daemon
  // makes itself shows no later than a cached name or attribute would.
  void Listed(const Fh& dir);
  void Changed(const Fh& dir);
  bool ListingFresh(const Fh& dir);

  // Open files and folders live here until released, so those the kernel
  // never releases (an aborted connection) still go with the drive.
  template <class T>
  T* Keep(std::shared_ptr<T> p) {
    std::lock_guard lock(open_mu_);
    T* raw = p.get();
    open_[raw] = std::move(p);
    return raw;
  }
  void Drop(void* p) {
    std::shared_ptr<void> gone;  // freed outside the lock
    std::lock_guard lock(open_mu_);
    if (auto it = open_.find(p); it != open_.end()) {
      gone = std::move(it->second);
      open_.erase(it);
    }
  }

 private:
  ConnectionPool& pool_;
  NodeTable& nodes_;
  DriveOptions options_;
  const std::atomic<bool>* gone_;
  std::atomic<int> waiting_{0};
  std::atomic<fuse_session*> session_{nullptr};
  std::mutex listed_mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> listed_;
  KnownNames known_;
  OpenFiles open_files_;
  std::mutex open_mu_;
  std::unordered_map<void*, std::shared_ptr<void>> open_;
};

}  // namespace halvora::nfsmount
