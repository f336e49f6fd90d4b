// A mounted libnfs client for tests that drive a served filesystem the way
// a real NFS client does, plus raw requests for handles no client would
// send. Header-only: the tests that use it already link libnfs.
#pragma once

#include <fcntl.h>
// libnfs.h first: the raw headers use its definitions.
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvora::nfs3::testing {

class NfsClient {
 public:
  NfsClient(int port, const std::string& exportPath) : nfs_(nfs_init_context()) {
    std::string url = "nfs://127.0.0.1" + exportPath + "?version=3&nfsport=" + std::to_string(port) +
                      "&mountport=" + std::to_string(port);
    nfs_url* u = nfs_parse_url_dir(nfs_, url.c_str());
    if (u == nullptr) {
      error_ = nfs_get_error(nfs_);
      return;
    }
    rc_ = nfs_mount(nfs_, u->server, u->path);
    if (rc_ != 0) error_ = nfs_get_error(nfs_);
    nfs_destroy_url(u);
  }
  ~NfsClient() { nfs_destroy_context(nfs_); }
  NfsClient(const NfsClient&) = delete;
  NfsClient& operator=(const NfsClient&) = delete;

  bool mounted() const { return rc_ == 0; }
  const std::string& error() const { return error_; }
  nfs_context* get() { return nfs_; }

  // How long ServiceUntil waits before it gives up: only to end a hang, as
  // a server under a sanitizer on a busy machine may take seconds a call.
  std::chrono::seconds give_up_after{90};

  // Creates path and writes data in chunk-sized requests; 0 or the failing
  // call's return code.
  int WriteFile(const std::string& path, std::string_view data, size_t chunk = 1 << 20) {
    nfsfh* fh = nullptr;
    if (int rc = nfs_creat(nfs_, path.c_str(), 0644, &fh); rc != 0) return rc;
    for (size_t off = 0; off < data.size(); off += chunk) {
      size_t n = std::min(chunk, data.size() - off);
      int rc = nfs_pwrite(nfs_, fh, off, n, data.data() + off);
      if (rc != static_cast<int>(n)) {
        nfs_close(nfs_, fh);
        return rc < 0 ? rc : -EIO;
      }
    }
    return nfs_close(nfs_, fh);
  }

  // The whole file; a failure reads "error <rc> from open" (or "from read").
  base::Result<std::string> ReadFile(const std::string& path) {
    nfsfh* fh = nullptr;
    if (int rc = nfs_open(nfs_, path.c_str(), O_RDONLY, &fh); rc != 0) {
      return base::Fail("error " + std::to_string(rc) + " from open");
    }
    std::string out;
    std::vector<char> buf(1 << 20);
    for (;;) {
      int n = nfs_pread(nfs_, fh, out.size(), buf.size(), buf.data());
      if (n < 0) {
        nfs_close(nfs_, fh);
        return base::Fail("error " + std::to_string(n) + " from read");
      }
      if (n == 0) break;
      out.append(buf.data(), static_cast<size_t>(n));
    }
    nfs_close(nfs_, fh);
    return out;
  }

  int Stat(const std::string& path, nfs_stat_64* st) { return nfs_stat64(nfs_, path.c_str(), st); }

  // The entries of a folder by name, without "." and ".."; empty when it
  // cannot be opened. Names and links are cleared: they point into the
  // listing, which is freed here.
  std::map<std::string, nfsdirent> List(const std::string& path) {
    std::map<std::string, nfsdirent> out;
    nfsdir* dir = nullptr;
    if (nfs_opendir(nfs_, path.c_str(), &dir) != 0) return out;
    while (nfsdirent* e = nfs_readdir(nfs_, dir)) {
      std::string name = e->name;
      if (name == "." || name == "..") continue;
      nfsdirent copy = *e;
      copy.name = nullptr;
      copy.next = nullptr;
      out[name] = copy;
    }
    nfs_closedir(nfs_, dir);
    return out;
  }

  // Runs the context's event loop until done() is true (or give_up_after passes).
  template <class Pred>
  bool ServiceUntil(Pred done) {
    auto give_up = std::chrono::steady_clock::now() + give_up_after;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd p{nfs_get_fd(nfs_), static_cast<short>(nfs_which_events(nfs_)), 0};
      if (::poll(&p, 1, 100) < 0) return false;
      if (nfs_service(nfs_, p.revents) < 0) return false;
    }
    return true;
  }

  // The NFS status of a GETATTR of a raw handle, or -1 when no reply came.
  int RawGetattrStatus(const std::vector<uint8_t>& fh) {
    struct State {
      bool done = false;
      int status = -1;
    } st;
    GETATTR3args args{};
    args.object.data.data_len = static_cast<u_int>(fh.size());
    args.object.data.data_val = const_cast<char*>(reinterpret_cast<const char*>(fh.data()));
    auto cb = [](rpc_context*, int rpc_status, void* data, void* priv) {
      auto* s = static_cast<State*>(priv);
      s->done = true;
      if (rpc_status == RPC_STATUS_SUCCESS) s->status = static_cast<GETATTR3res*>(data)->status;
    };
    if (rpc_nfs3_getattr_async(nfs_get_rpc_context(nfs_), cb, &args, &st) != 0) return -1;
    ServiceUntil([&] { return st.done; });
    return st.status;
  }

  // The NFS status of a 16-byte READ of a raw handle, or -1 when no reply came.
  int RawReadStatus(const std::vector<uint8_t>& fh) {
    struct State {
      bool done = false;
      int status = -1;
    } st;
    READ3args args{};
    args.file.data.data_len = static_cast<u_int>(fh.size());
    args.file.data.data_val = const_cast<char*>(reinterpret_cast<const char*>(fh.data()));
    args.count = 16;
    auto cb = [](rpc_context*, int rpc_status, void* data, void* priv) {
      auto* s = static_cast<State*>(priv);
      s->done = true;
      if (rpc_status == RPC_STATUS_SUCCESS) s->status = static_cast<READ3res*>(data)->status;
    };
    if (rpc_nfs3_read_async(nfs_get_rpc_context(nfs_), cb, &args, &st) != 0) return -1;
    ServiceUntil([&] { return st.done; });
    return st.status;
  }

 private:
  nfs_context* nfs_;
  int rc_ = -1;
  std::string error_;
};

}  // namespace halvora::nfs3::testing
