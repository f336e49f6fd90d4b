// Synchronous NFS3 calls over libnfs's raw functions (see nfs_client.h).
#include "nfs_client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

// libnfs's headers need these types first.
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "fuse_loop.h"
#include "nfs3/rpc.h"
#include "nfs_errno.h"

namespace halvora::nfsmount {

namespace {

using Clock = std::chrono::steady_clock;

// Our own cap on one RPC's payload: the server library refuses records much
// above 1 MiB, and FUSE never asks for more than that at once.
constexpr uint32_t kMaxTransfer = 1024 * 1024;
// Reported as the preferred I/O size in both stat (st_blksize) and statvfs (f_bsize) results, so
// tools size their buffers to one full transfer.
constexpr blksize_t kPreferredIo = 1024 * 1024;

// The returned handle points into fh's own bytes, and const_cast only satisfies libnfs's non-const
// field, so fh must stay alive and unchanged until the call that uses it has been sent and
// answered.
nfs_fh3 ToNfs(const Fh& fh) {
  nfs_fh3 out{};
  out.data.data_len = static_cast<u_int>(fh.size());
  out.data.data_val = const_cast<char*>(fh.data());
  return out;
}

// Builds an Fh from the handle bytes and length of a reply, so callers keep the handle in their
// own type rather than libnfs's.
Fh FromNfs(const nfs_fh3& fh) { return Fh(fh.data.data_val, fh.data.data_len); }

// Like ToNfs, this borrows: the name pointer refers into the caller's string, which must outlive
// the call.
diropargs3 DirOp(const Fh& dir, const std::string& name) {
  diropargs3 out{};
  out.dir = ToNfs(dir);
  out.name = const_cast<char*>(name.c_str());
  return out;
}

// An unknown file type falls back to a regular file. The mode keeps only the permission, setuid,
// setgid and sticky bits. st_blocks counts 512-byte units rounded up from bytes used: 1000 used
// gives (1000+511)/512 = 2.
void FillStat(const fattr3& a, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  mode_t type = S_IFREG;
  switch (a.type) {
    case NF3REG: type = S_IFREG; break;
    case NF3DIR: type = S_IFDIR; break;
    case NF3BLK: type = S_IFBLK; break;
    case NF3CHR: type = S_IFCHR; break;
    case NF3LNK: type = S_IFLNK; break;
    case NF3SOCK: type = S_IFSOCK; break;
    case NF3FIFO: type = S_IFIFO; break;
  }
  st->st_mode = type | (a.mode & 07777);
  st->st_nlink = a.nlink;
  st->st_uid = a.uid;
  st->st_gid = a.gid;
  st->st_size = static_cast<off_t>(a.size);
  st->st_blocks = static_cast<blkcnt_t>((a.used + 511) / 512);
  st->st_blksize = kPreferredIo;  // makes cp and friends move 1 MiB at a time
  st->st_rdev = makedev(a.rdev.specdata1, a.rdev.specdata2);
  st->st_ino = a.fileid;
  st->st_atim = {static_cast<time_t>(a.atime.seconds), static_cast<long>(a.atime.nseconds)};
  st->st_mtim = {static_cast<time_t>(a.mtime.seconds), static_cast<long>(a.mtime.nseconds)};
  st->st_ctim = {static_cast<time_t>(a.ctime.seconds), static_cast<long>(a.ctime.nseconds)};
}

// Returns whether the reply carried attributes; when it did not, st is left as it was so the
// caller can fetch them another way.
bool FillPostOp(const post_op_attr& a, struct stat* st) {
  if (!a.attributes_follow) return false;
  FillStat(a.post_op_attr_u.attributes, st);
  return true;
}

// The time value is written only for a client-chosen time; for the other two cases it keeps
// whatever the zero-initialised sattr3 held.
void SetTime(const TimeChange& c, time_how* how, nfstime3* t) {
  switch (c.how) {
    case TimeChange::kKeep: *how = DONT_CHANGE; break;
    case TimeChange::kServerNow: *how = SET_TO_SERVER_TIME; break;
    case TimeChange::kClient:
      *how = SET_TO_CLIENT_TIME;
      t->seconds = static_cast<u_int>(c.ts.tv_sec);
      t->nseconds = static_cast<u_int>(c.ts.tv_nsec);
      break;
  }
}

// Any field left unset in c keeps set_it at zero from the value-initialised sattr3, so the server
// leaves that attribute alone. The mode is cut to its low twelve bits, as in FillStat.
sattr3 ToSattr(const AttrChange& c) {
  sattr3 s{};
  if (c.mode) {
    s.mode.set_it = 1;
    s.mode.set_mode3_u.mode = *c.mode & 07777;
  }
  if (c.uid) {
    s.uid.set_it = 1;
    s.uid.set_uid3_u.uid = *c.uid;
  }
  if (c.gid) {
    s.gid.set_it = 1;
    s.gid.set_gid3_u.gid = *c.gid;
  }
  if (c.size) {
    s.size.set_it = 1;
    s.size.set_size3_u.size = *c.size;
  }
  SetTime(c.atime, &s.atime.set_it, &s.atime.set_atime_u.atime);
  SetTime(c.mtime, &s.mtime.set_it, &s.mtime.set_mtime_u.mtime);
  return s;
}

// Services rpc until done() holds. False when the socket failed, the
// deadline passed or *gone was set.
template <class Done>
bool Service(rpc_context* rpc, Done done, const std::atomic<bool>* gone,
             std::optional<Clock::time_point> deadline, base::SpinWait* spin = nullptr) {
  // done() is checked before anything else, so a condition already met returns true without
  // touching the socket or the deadline.
  while (!done()) {
    if (gone && gone->load(std::memory_order_relaxed)) return false;
    int timeout_ms = 200;  // how soon a wait notices *gone
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      // The wait never runs past the deadline: with 50 ms left, timeout_ms becomes min(200, 50) =
      // 50.
      timeout_ms = static_cast<int>(std::min<int64_t>(timeout_ms, left.count()));
    }
    // libnfs decides which events to wait for, such as writability only while it still has queued
    // output.
    pollfd pfd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    int r = 0;
    // With a spinner, zero-timeout polls are tried first. Only if the spinner gives up without an
    // event, or there is no spinner, does the thread block for timeout_ms.
    if (!spin || !spin->Spin([&] { return (r = poll(&pfd, 1, 0)) != 0; })) {
      StepAsideFromFuseReading();
      r = poll(&pfd, 1, timeout_ms);
      if (spin) spin->Waited();
    }
    // An interrupted poll is simply retried; any other poll error is treated like a dead socket.
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a poll timeout rpc_service still runs, with no events, so libnfs can do its own
    // time-based work. A negative result means libnfs gave up on the connection.
    if (rpc_service(rpc, r > 0 ? pfd.revents : 0) < 0) return false;
  }
  return true;
}

// The pause doubles per attempt: 0 gives 50 ms, 1 gives 100, then 200, 400 and 800, and from
// attempt 5 on min(1000, 1600) = 1000 ms. Clamping attempt to 5 also keeps the shift small.
void JukeboxPause(int attempt) {
  StepAsideFromFuseReading();
  // The server asked us to come back later (a file still on its way from the
  // cloud): back off up to a second between tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1000, 50 << std::min(attempt, 5))));
}

}  // namespace

// One per outstanding call, owned by the caller until WaitAll returns. Its defaults make a call
// that never got a usable reply read as an RPC error with NFS3ERR_IO.
struct Connection::Slot {
  bool done = false;
  int rpc_status = RPC_STATUS_ERROR;
  uint32_t nfs_status = NFS3ERR_IO;
  std::function<uint32_t(void*)> on_reply;
};

// on_reply runs only for a successful RPC with a decoded reply, and its return value becomes
// nfs_status. In every other case nfs_status keeps its NFS3ERR_IO default and the caller goes by
// rpc_status.
void Connection::OnReply(rpc_context*, int status, void* data, void* slot) {
  auto* s = static_cast<Slot*>(slot);
  s->done = true;
  s->rpc_status = status;
  if (status == RPC_STATUS_SUCCESS && data != nullptr && s->on_reply) {
    s->nfs_status = s->on_reply(data);
  }
}

Connection::~Connection() { Break(); }

// Once broken_ is set, every later call on this connection returns EIO. Nulling nfs_ makes a
// second Break a no-op. rpc_ is cleared too because it came from nfs_get_rpc_context and is freed
// with the context.
void Connection::Break() {
  broken_ = true;
  if (nfs_ != nullptr) {
    // Destroying the context may still run callbacks of calls in flight; the
    // callers' slots are alive until WaitAll returns, which is after this.
    nfs_destroy_context(nfs_);
    nfs_ = nullptr;
    rpc_ = nullptr;
  }
}

// Returns 0 on any failure: a missing or empty file, text that is not a number, a number followed
// by anything other than a newline, or a port outside 1..65535. At most 31 bytes are read, so
// "2049\n" gives 2049 and "2049x" gives 0.
int ReadPortFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  int port = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, port);
  if (ec != std::errc() || (end != buf + n && *end != '\n') || port < 1 || port > 65535) return 0;
  return port;
}

// A valid port in the file replaces both the NFS and the mount port with the same value; without
// one, the ports in ep are kept as they are.
Endpoint Resolve(const Endpoint& ep) {
  Endpoint out = ep;
  if (ep.port_file.empty()) return out;
  if (int port = ReadPortFile(ep.port_file); port > 0) {
    out.port = port;
    out.mount_port = port;
  }
  return out;
}

// The steps run in order: create the context, turn off libnfs reconnecting, set credentials, parse
// the URL, mount within limit, then disable Nagle. Every failure after the context exists returns
// while c still owns it, so c's destructor (Break) frees it.
base::Result<std::unique_ptr<Connection>> Connection::Open(const Endpoint& where,
                                                           const std::atomic<bool>* gone,
                                                           std::chrono::milliseconds limit) {
  const Endpoint ep = Resolve(where);
  std::unique_ptr<Connection> c(new Connection);
  c->gone_ = gone;
  c->nfs_ = nfs_init_context();
  if (c->nfs_ == nullptr) return base::Fail("cannot create an NFS client context");
  // We replace broken connections ourselves; libnfs's own reconnecting would
  // leave a worker waiting on a server that is gone.
  nfs_set_autoreconnect(c->nfs_, 0);
  // Our threads poll for replies: the server need not send them from an
  // idle core to wake us (the name decides nothing else there).
  if (AUTH* auth = libnfs_authunix_create(std::string(nfs3::rpc::kPollingClient).c_str(), ::getuid(), ::getgid(), 0,
                                          nullptr)) {
    // If the credentials cannot be created, the context keeps whatever authentication libnfs set
    // up by default.
    nfs_set_auth(c->nfs_, auth);
  }
  std::string url = "nfs://" + ep.host + ep.export_path + "?version=3&nfsport=" +
                    std::to_string(ep.port) + "&mountport=" + std::to_string(ep.mount_port);
  nfs_url* u = nfs_parse_url_dir(c->nfs_, url.c_str());
  if (u == nullptr) {
    return base::Fail("bad server address " + url + ": " + nfs_get_error(c->nfs_));
  }
  // Once mounted, waits are ours to bound.
  nfs_set_timeout(c->nfs_, static_cast<int>(std::max<std::chrono::milliseconds>(limit, std::chrono::milliseconds(1)).count()));
  // The timeout is clamped to at least 1 ms so a zero or negative limit still passes a positive
  // bound. It is put back to -1 right after the mount, whether or not the mount succeeded.
  int rc = nfs_mount(c->nfs_, u->server, u->path);
  nfs_set_timeout(c->nfs_, -1);
  nfs_destroy_url(u);
  if (rc != 0) {
    std::string why = nfs_get_error(c->nfs_);
    return base::Fail("cannot reach the drive server at " + ep.host + ":" + std::to_string(ep.port) +
                          ": " + why,
                      base::ErrorKind::kUnavailable);
  }
  // rpc_ is borrowed from nfs_; Break drops both together.
  c->rpc_ = nfs_get_rpc_context(c->nfs_);
  // libnfs leaves Nagle's algorithm on, so a small call could sit in the
  // socket until an earlier segment was acknowledged. A call is sent whole
  // when it is ready and its caller waits for the answer: nothing is gained
  // by holding it, and random 4 KiB reads through the drive were about a
  // third slower with it (bench/drive_speed_figures.md).
  const int one = 1;
  if (::setsockopt(rpc_get_fd(c->rpc_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return base::FailErrno("setsockopt TCP_NODELAY", errno);
  }
  return c;
}

// On any failure the connection is broken before returning. That destroys the context while the
// callers' slots still exist, so no late reply can later be written into a slot that is gone.
bool Connection::WaitAll(Slot* const* slots, size_t n, std::optional<Clock::time_point> deadline) {
  if (broken_) return false;
  auto all_done = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (!slots[i]->done) return false;
    }
    return true;
  };
  if (!Service(rpc_, all_done, gone_, deadline, &spin_)) {
    Break();
    return false;
  }
  return true;
}

// The first id is random for each process, with a fallback seed from the pid and the clock when
// getrandom falls short. Ids then go up by one and wrap, and 0 is skipped because Call takes 0 to
// mean no id was asked for.
uint32_t NewCallId() {
  static std::atomic<uint32_t> next = [] {
    uint32_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<uint32_t>(::getpid()) * 2654435761u ^
             static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
  }();
  uint32_t id;
  do {
    id = next.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0);
  return id;
}

// Returns an errno: EIO on a broken or failed transport, ENAMETOOLONG when libnfs refuses to queue
// the call while the socket is still open, otherwise the mapped NFS status. A jukebox reply
// resends the same args after a pause for as long as the server keeps asking.
template <class Args>
int Connection::Call(int (*send)(rpc_context*, rpc_cb, Args*, void*), Args* args,
                     std::function<uint32_t(void*)> on_reply, uint32_t id) {
  for (int attempt = 0;; ++attempt) {
    if (broken_) return EIO;
    Slot slot;
    slot.on_reply = on_reply;
    // With a nonzero id, every attempt, including jukebox resends, is queued under that same
    // transaction id. Each attempt gets a fresh Slot.
    if (id != 0) rpc_set_next_xid(rpc_, id);
    if (send(rpc_, &Connection::OnReply, args, &slot) != 0) {
      // libnfs writes nothing while queuing a call: a refusal there is this
      // call's own, a record it cannot encode (a link target of some 4,000
      // bytes outgrows its buffer), and says nothing of the socket. Taken
      // for a dead connection, it was sent again on a fresh one for ever,
      // its caller and the calls behind it left unanswered. Only names and
      // link targets grow a call we make without sizing its record, so the
      // caller hears what a disk says of a name or target it cannot hold.
      if (rpc_get_fd(rpc_) < 0) {
        Break();
        return EIO;
      }
      return ENAMETOOLONG;
    }
    Slot* p = &slot;
    // No deadline is given here, so only a transport failure or *gone_ ends the wait early.
    if (!WaitAll(&p, 1)) return EIO;
    if (slot.rpc_status != RPC_STATUS_SUCCESS) {
      Break();
      return EIO;
    }
    if (slot.nfs_status == NFS3ERR_JUKEBOX) {
      // Shutdown is checked before each pause so a retry loop cannot hold the caller once *gone_
      // is set.
      if (gone_ && gone_->load()) return EIO;
      JukeboxPause(attempt);
      continue;
    }
    return NfsStatusToErrno(slot.nfs_status);
  }
}

// The NULL procedure with a bounded wait. A timeout gives ETIMEDOUT, and WaitAll has already
// broken the connection by then. There is no jukebox retry here.
int Connection::Ping(std::chrono::milliseconds deadline) {
  if (broken_) return EIO;
  Slot slot;
  if (rpc_nfs3_null_async(rpc_, &Connection::OnReply, &slot) != 0) {
    Break();
    return EIO;
  }
  Slot* p = &slot;
  if (!WaitAll(&p, 1, Clock::now() + deadline)) return ETIMEDOUT;
  if (slot.rpc_status != RPC_STATUS_SUCCESS) {
    Break();
    return EIO;
  }
  return 0;
}

// out is written only on NFS3_OK, and pick prefers the server's maximum over its preferred size.
// With rtmax 0 and rtpref 32768 the result is 32768; with rtmax 4 MiB it is capped to 1 MiB; with
// both 0 it is 64 KiB. dir_max uses dtpref, or 64 KiB, capped at 256 KiB.
int Connection::FsInfo(const Fh& root, Limits* out) {
  FSINFO3args args{};
  args.fsroot = ToNfs(root);
  return Call<FSINFO3args>(rpc_nfs3_fsinfo_async, &args, [&](void* d) {
    auto* res = static_cast<FSINFO3res*>(d);
    if (res->status != NFS3_OK) return static_cast<uint32_t>(res->status);
    const auto& ok = res->FSINFO3res_u.resok;
    auto pick = [](u_int pref, u_int max) {
      u_int v = max != 0 ? max : pref;
      if (v == 0) v = 64 * 1024;
      return std::min<uint32_t>(v, kMaxTransfer);
    };
    out->read_max = pick(ok.rtpref, ok.rtmax);
    out->write_max = pick(ok.wtpref, ok.wtmax);
    out->dir_max = std::min<uint32_t>(ok.dtpref != 0 ? ok.dtpref : 64 * 1024, 256 * 1024);
    return 0u;
  });
}

// st is filled only when the server answers NFS3_OK.
int Connection::GetAttr(const Fh& fh, struct stat* st) {
  GETATTR3args args{};
  args.object = ToNfs(fh);
  return Call<GETATTR3args>(rpc_nfs3_getattr_async, &args, [&](void* d) {
    auto* res = static_cast<GETATTR3res*>(d);
    if (res->status == NFS3_OK) FillStat(res->GETATTR3res_u.resok.obj_attributes, st);
    return static_cast<uint32_t>(res->status);
  });
}

// Same GETATTR as GetAttr, but only the fsid is kept.
int Connection::FsId(const Fh& fh, uint64_t* fsid) {
  GETATTR3args args{};
  args.object = ToNfs(fh);
  return Call<GETATTR3args>(rpc_nfs3_getattr_async, &args, [&](void* d) {
    auto* res = static_cast<GETATTR3res*>(d);
    if (res->status == NFS3_OK) *fsid = res->GETATTR3res_u.resok.obj_attributes.fsid;
    return static_cast<uint32_t>(res->status);
  });
}

// When the reply carries no post-operation attributes, a second round trip (GetAttr) fills st, so
// on success st is always filled.
int Connection::SetAttr(const Fh& fh, const AttrChange& change, struct stat* st) {
  SETATTR3args args{};
  args.object = ToNfs(fh);
  args.new_attributes = ToSattr(change);
  bool have = false;
  int err = Call<SETATTR3args>(rpc_nfs3_setattr_async, &args, [&](void* d) {
    auto* res = static_cast<SETATTR3res*>(d);
    if (res->status == NFS3_OK) have = FillPostOp(res->SETATTR3res_u.resok.obj_wcc.after, st);
    return static_cast<uint32_t>(res->status);
  });
  if (err == 0 && !have) err = GetAttr(fh, st);
  return err;
}

// fh is set from the reply first, so the GetAttr fallback for missing attributes can use it.
int Connection::Lookup(const Fh& dir, const std::string& name, Fh* fh, struct stat* st) {
  LOOKUP3args args{};
  args.what = DirOp(dir, name);
  bool have = false;
  int err = Call<LOOKUP3args>(rpc_nfs3_lookup_async, &args, [&](void* d) {
    auto* res = static_cast<LOOKUP3res*>(d);
    if (res->status == NFS3_OK) {
      *fh = FromNfs(res->LOOKUP3res_u.resok.object);
      have = FillPostOp(res->LOOKUP3res_u.resok.obj_attributes, st);
    }
    return static_cast<uint32_t>(res->status);
  });
  if (err == 0 && !have) err = GetAttr(*fh, st);
  return err;
}

// target is replaced only on NFS3_OK, otherwise it is left as it was.
int Connection::ReadLink(const Fh& fh, std::string* target) {
  READLINK3args args{};
  args.symlink = ToNfs(fh);
  return Call<READLINK3args>(rpc_nfs3_readlink_async, &args, [&](void* d) {
    auto* res = static_cast<READLINK3res*>(d);
    if (res->status == NFS3_OK) target->assign(res->READLINK3res_u.resok.data);
    return static_cast<uint32_t>(res->status);
  });
}

// Pipelines one round: every part is sent before any reply is awaited. Replies are then taken in
// order, and *done grows only across parts that fully succeeded. The first short or jukebox part
// ends the round, and the parts after it are sent again from the new *done in the next round.
// attempt is never reset, so jukebox pauses keep growing across rounds.
template <class Args, class Setup, class Send, class AtShort>
int Connection::Transfer(const Fh& fh, uint64_t offset, size_t size, size_t chunk, size_t* done, Setup setup,
                         Send send, AtShort at_short) {
  *done = 0;
  int attempt = 0;
  while (*done < size) {
    if (broken_) return EIO;
    const size_t base = *done;
    const size_t remaining = size - base;
    // Part count rounded up: 3.5 MiB remaining with a 1 MiB chunk gives 4 parts of 1, 1, 1 and 0.5
    // MiB.
    const size_t n = (remaining + chunk - 1) / chunk;
    struct Part {
      Args args{};
      Slot slot;
      size_t count = 0;
      bool eof = false;
    };
    // Setup hands each part's address to its reply handler, so these vectors must not grow or move
    // while the calls are in flight.
    std::vector<Part> parts(n);
    std::vector<Slot*> slots(n);
    for (size_t i = 0; i < n; ++i) {
      Part& p = parts[i];
      p.args.file = ToNfs(fh);
      p.args.offset = offset + base + i * chunk;
      p.args.count = static_cast<count3>(std::min(chunk, remaining - i * chunk));
      setup(p, base + i * chunk);
      slots[i] = &p.slot;
      // A send failure breaks the connection before the parts vector is destroyed, so parts
      // already queued cannot be answered into freed memory.
      if (send(rpc_, &Connection::OnReply, &p.args, &p.slot) != 0) {
        Break();
        return EIO;
      }
    }
    if (!WaitAll(slots.data(), n)) return EIO;
    bool jukebox = false;
    for (size_t i = 0; i < n; ++i) {
      const Part& p = parts[i];
      if (p.slot.rpc_status != RPC_STATUS_SUCCESS) {
        Break();
        return EIO;
      }
      if (p.slot.nfs_status == NFS3ERR_JUKEBOX) {
        jukebox = true;
        break;
      }
      // Any other NFS error ends the whole transfer. Bytes from the parts before it stay counted
      // in *done.
      if (p.slot.nfs_status != NFS3_OK) return NfsStatusToErrno(p.slot.nfs_status);
      *done += p.count;
      if (p.count < p.args.count) {
        // at_short either ends the transfer with its value or lets the loop resend from where this
        // part stopped.
        if (std::optional<int> result = at_short(p)) return *result;
        break;
      }
    }
    if (jukebox) {
      if (gone_ && gone_->load()) return EIO;
      JukeboxPause(attempt++);
    }
  }
  return 0;
}

// The chunk is at least 4096 even when the limits were never set, so a zero read_max cannot divide
// by zero in Transfer. *got says how much of buf was filled.
int Connection::Read(const Fh& fh, uint64_t offset, size_t size, char* buf, size_t* got) {
  const size_t chunk = std::max<uint32_t>(limits_.read_max, 4096);
  return Transfer<READ3args>(
      fh, offset, size, chunk, got,
      [buf](auto& p, size_t at) {
        char* dest = buf + at;
        // Each part copies its data straight into buf at its own place. The count is clamped to
        // what was asked, so an oversized reply cannot write past that part's share.
        p.slot.on_reply = [&p, dest](void* d) {
          auto* res = static_cast<READ3res*>(d);
          if (res->status != NFS3_OK) return static_cast<uint32_t>(res->status);
          const auto& ok = res->READ3res_u.resok;
          p.count = std::min<size_t>(ok.data.data_len, p.args.count);
          std::memcpy(dest, ok.data.data_val, p.count);
          p.eof = ok.eof != 0;
          return 0u;
        };
      },
      rpc_nfs3_read_async,
      // A short reply is the end only when the server says so; otherwise
      // carry on from where it stopped.
      [](const auto& p) -> std::optional<int> {
        // A zero-byte reply without eof also stops, which keeps a server that returns nothing from
        // looping the transfer.
        if (p.eof || p.count == 0) return 0;
        return std::nullopt;
      });
}

// Each part's data points into the caller's buf, which must stay valid until the call returns.
int Connection::Write(const Fh& fh, uint64_t offset, const char* buf, size_t size, size_t* wrote) {
  const size_t chunk = std::max<uint32_t>(limits_.write_max, 4096);
  return Transfer<WRITE3args>(
      fh, offset, size, chunk, wrote,
      [buf](auto& p, size_t at) {
        // FILE_SYNC: we keep no copy of the data to resend after a server
        // restart, so it must be safe on the server when the reply comes.
        p.args.stable = FILE_SYNC;
        p.args.data.data_len = p.args.count;
        p.args.data.data_val = const_cast<char*>(buf + at);
        p.slot.on_reply = [&p](void* d) {
          auto* res = static_cast<WRITE3res*>(d);
          if (res->status != NFS3_OK) return static_cast<uint32_t>(res->status);
          // A server claiming more than was sent is clamped, so *wrote never counts bytes past the
          // part.
          p.count = std::min<size_t>(res->WRITE3res_u.resok.count, p.args.count);
          return 0u;
        };
      },
      rpc_nfs3_write_async,
      // No progress: the server cannot take it.
      [](const auto& p) -> std::optional<int> {
        // A partial write is resent from where it stopped; zero bytes ends the write with EIO.
        if (p.count == 0) return EIO;
        return std::nullopt;
      });
}

// Only the status is kept; the write verifier in the reply is not looked at.
int Connection::Commit(const Fh& fh) {
  COMMIT3args args{};
  args.file = ToNfs(fh);
  return Call<COMMIT3args>(rpc_nfs3_commit_async, &args, [&](void* d) {
    return static_cast<uint32_t>(static_cast<COMMIT3res*>(d)->status);
  });
}

// A nonzero err is passed through unchanged. A missing handle costs a Lookup, which also fills st;
// a handle without attributes costs a GetAttr.
int Connection::FinishCreate(const Fh& dir, const std::string& name, int err, bool has_fh, Fh* fh,
                             bool has_attr, struct stat* st) {
  if (err != 0) return err;
  // The handle and attributes are optional in a reply; fetch what is missing.
  if (!has_fh) return Lookup(dir, name, fh, st);
  if (!has_attr) return GetAttr(*fh, st);
  return 0;
}

// GUARDED makes the server fail if the name already exists; UNCHECKED does not. Only the mode is
// sent as an initial attribute.
int Connection::Create(const Fh& dir, const std::string& name, uint32_t mode, bool exclusive,
                       Fh* fh, struct stat* st, uint32_t id) {
  CREATE3args args{};
  args.where = DirOp(dir, name);
  args.how.mode = exclusive ? GUARDED : UNCHECKED;
  AttrChange attrs;
  attrs.mode = mode & 07777;
  args.how.createhow3_u.obj_attributes = ToSattr(attrs);
  bool has_fh = false, has_attr = false;
  int err = Call<CREATE3args>(rpc_nfs3_create_async, &args, [&](void* d) {
    auto* res = static_cast<CREATE3res*>(d);
    if (res->status == NFS3_OK) {
      const auto& ok = res->CREATE3res_u.resok;
      if (ok.obj.handle_follows) {
        *fh = FromNfs(ok.obj.post_op_fh3_u.handle);
        has_fh = true;
      }
      has_attr = FillPostOp(ok.obj_attributes, st);
    }
    return static_cast<uint32_t>(res->status);
  }, id != 0 ? id : NewCallId());
  return FinishCreate(dir, name, err, has_fh, fh, has_attr, st);
}

// Same shape as Create: only the mode is set, and the id stays fixed across resends.
int Connection::Mkdir(const Fh& dir, const std::string& name, uint32_t mode, Fh* fh,
                      struct stat* st, uint32_t id) {
  MKDIR3args args{};
  args.where = DirOp(dir, name);
  AttrChange attrs;
  attrs.mode = mode & 07777;
  args.attributes = ToSattr(attrs);
  bool has_fh = false, has_attr = false;
  int err = Call<MKDIR3args>(rpc_nfs3_mkdir_async, &args, [&](void* d) {
    auto* res = static_cast<MKDIR3res*>(d);
    if (res->status == NFS3_OK) {
      const auto& ok = res->MKDIR3res_u.resok;
      if (ok.obj.handle_follows) {
        *fh = FromNfs(ok.obj.post_op_fh3_u.handle);
        has_fh = true;
      }
      has_attr = FillPostOp(ok.obj_attributes, st);
    }
    return static_cast<uint32_t>(res->status);
  }, id != 0 ? id : NewCallId());
  return FinishCreate(dir, name, err, has_fh, fh, has_attr, st);
}

// The target is passed by pointer into the caller's string. A target too large to encode comes
// back as ENAMETOOLONG from Call.
int Connection::Symlink(const Fh& dir, const std::string& name, const std::string& target, Fh* fh,
                        struct stat* st) {
  SYMLINK3args args{};
  args.where = DirOp(dir, name);
  args.symlink.symlink_data = const_cast<char*>(target.c_str());
  bool has_fh = false, has_attr = false;
  int err = Call<SYMLINK3args>(rpc_nfs3_symlink_async, &args, [&](void* d) {
    auto* res = static_cast<SYMLINK3res*>(d);
    if (res->status == NFS3_OK) {
      const auto& ok = res->SYMLINK3res_u.resok;
      if (ok.obj.handle_follows) {
        *fh = FromNfs(ok.obj.post_op_fh3_u.handle);
        has_fh = true;
      }
      has_attr = FillPostOp(ok.obj_attributes, st);
    }
    return static_cast<uint32_t>(res->status);
  });
  return FinishCreate(dir, name, err, has_fh, fh, has_attr, st);
}

// The file type bits of mode choose the node kind. Regular files, directories and links are
// rejected with EINVAL before anything is sent. For devices, rdev is split into its major and
// minor numbers.
int Connection::Mknod(const Fh& dir, const std::string& name, uint32_t mode, dev_t rdev, Fh* fh,
                      struct stat* st) {
  MKNOD3args args{};
  args.where = DirOp(dir, name);
  AttrChange attrs;
  attrs.mode = mode & 07777;
  switch (mode & S_IFMT) {
    case S_IFIFO:
      args.what.type = NF3FIFO;
      args.what.mknoddata3_u.pipe_attributes = ToSattr(attrs);
      break;
    case S_IFSOCK:
      args.what.type = NF3SOCK;
      args.what.mknoddata3_u.sock_attributes = ToSattr(attrs);
      break;
    case S_IFCHR:
    case S_IFBLK: {
      args.what.type = S_ISCHR(mode) ? NF3CHR : NF3BLK;
      devicedata3& dev = S_ISCHR(mode) ? args.what.mknoddata3_u.chr_device
                                       : args.what.mknoddata3_u.blk_device;
      dev.dev_attributes = ToSattr(attrs);
      dev.spec.specdata1 = major(rdev);
      dev.spec.specdata2 = minor(rdev);
      break;
    }
    default:
      return EINVAL;
  }
  bool has_fh = false, has_attr = false;
  int err = Call<MKNOD3args>(rpc_nfs3_mknod_async, &args, [&](void* d) {
    auto* res = static_cast<MKNOD3res*>(d);
    if (res->status == NFS3_OK) {
      const auto& ok = res->MKNOD3res_u.resok;
      if (ok.obj.handle_follows) {
        *fh = FromNfs(ok.obj.post_op_fh3_u.handle);
        has_fh = true;
      }
      has_attr = FillPostOp(ok.obj_attributes, st);
    }
    return static_cast<uint32_t>(res->status);
  });
  return FinishCreate(dir, name, err, has_fh, fh, has_attr, st);
}

// Adds name in dir as another name for fh; only the status is kept.
int Connection::Link(const Fh& fh, const Fh& dir, const std::string& name) {
  LINK3args args{};
  args.file = ToNfs(fh);
  args.link = DirOp(dir, name);
  return Call<LINK3args>(rpc_nfs3_link_async, &args, [&](void* d) {
    return static_cast<uint32_t>(static_cast<LINK3res*>(d)->status);
  });
}

// Like Rename and Rmdir, the id is fixed before Call so resends share one transaction id.
int Connection::Remove(const Fh& dir, const std::string& name, uint32_t id) {
  REMOVE3args args{};
  args.object = DirOp(dir, name);
  return Call<REMOVE3args>(rpc_nfs3_remove_async, &args, [&](void* d) {
    return static_cast<uint32_t>(static_cast<REMOVE3res*>(d)->status);
  }, id != 0 ? id : NewCallId());
}

int Connection::Rmdir(const Fh& dir, const std::string& name, uint32_t id) {
  RMDIR3args args{};
  args.object = DirOp(dir, name);
  return Call<RMDIR3args>(rpc_nfs3_rmdir_async, &args, [&](void* d) {
    return static_cast<uint32_t>(static_cast<RMDIR3res*>(d)->status);
  }, id != 0 ? id : NewCallId());
}

// Both names travel in one call.
int Connection::Rename(const Fh& from_dir, const std::string& from, const Fh& to_dir,
                       const std::string& to, uint32_t id) {
  RENAME3args args{};
  args.from = DirOp(from_dir, from);
  args.to = DirOp(to_dir, to);
  return Call<RENAME3args>(rpc_nfs3_rename_async, &args, [&](void* d) {
    return static_cast<uint32_t>(static_cast<RENAME3res*>(d)->status);
  }, id != 0 ? id : NewCallId());
}

// Pages through the directory, carrying the last entry's cookie and the server's verifier into
// each next request. A restart clears out and rebuilds args, so the cookie starts again from zero.
// After three restarts in a row the result is EIO.
int Connection::ReadDir(const Fh& dir, std::vector<DirEntry>* out) {
  if (no_readdirplus_) return ReadDirPlain(dir, out);
  // A listing that changes under us (BAD_COOKIE) is started again a few times.
  for (int restart = 0; restart < 3; ++restart) {
    out->clear();
    READDIRPLUS3args args{};
    args.dir = ToNfs(dir);
    args.dircount = limits_.dir_max;
    // The reply limit is four times the entry budget, capped at 1 MiB: a 64 KiB dir_max gives 256
    // KiB.
    args.maxcount = std::min<uint32_t>(limits_.dir_max * 4, kMaxTransfer);
    bool eof = false;
    int err = 0;
    while (!eof && err == 0) {
      bool progressed = false;
      err = Call<READDIRPLUS3args>(rpc_nfs3_readdirplus_async, &args, [&](void* d) {
        auto* res = static_cast<READDIRPLUS3res*>(d);
        if (res->status != NFS3_OK) return static_cast<uint32_t>(res->status);
        const auto& ok = res->READDIRPLUS3res_u.resok;
        // The verifier from each reply goes with the next request, which the server needs to
        // continue the listing.
        std::memcpy(args.cookieverf, ok.cookieverf, sizeof(args.cookieverf));
        // libnfs packs decoded entries without regard to alignment; copy
        // each one out before touching its fields.
        for (const entryplus3* next = ok.reply.entries; next != nullptr;) {
          entryplus3 copy;
          std::memcpy(&copy, next, sizeof copy);
          const entryplus3* e = &copy;
          next = copy.nextentry;
          DirEntry de;
          de.name = e->name;
          de.fileid = e->fileid;
          de.cookie = e->cookie;
          de.has_attr = FillPostOp(e->name_attributes, &de.attr);
          if (e->name_handle.handle_follows) {
            de.fh = FromNfs(e->name_handle.post_op_fh3_u.handle);
            de.has_fh = true;
          }
          // The last entry's cookie tells the server where the next page starts.
          args.cookie = e->cookie;
          out->push_back(std::move(de));
          progressed = true;
        }
        eof = ok.reply.eof != 0;
        return 0u;
      });
      if (err == 0 && !eof && !progressed) err = EIO;  // would loop for ever
    }
    if (err == EOPNOTSUPP) {
      // Remembered for the life of this connection, so later listings on it go straight to
      // READDIR.
      no_readdirplus_ = true;
      return ReadDirPlain(dir, out);
    }
    if (err == EINVAL) continue;  // BAD_COOKIE
    return err;
  }
  return EIO;
}

// Plain READDIR entries carry only name, fileid and cookie, so has_attr and has_fh keep their
// defaults. Unlike ReadDir, a changing listing is not restarted here.
int Connection::ReadDirPlain(const Fh& dir, std::vector<DirEntry>* out) {
  out->clear();
  READDIR3args args{};
  args.dir = ToNfs(dir);
  args.count = limits_.dir_max;
  bool eof = false;
  int err = 0;
  while (!eof && err == 0) {
    bool progressed = false;
    err = Call<READDIR3args>(rpc_nfs3_readdir_async, &args, [&](void* d) {
      auto* res = static_cast<READDIR3res*>(d);
      if (res->status != NFS3_OK) return static_cast<uint32_t>(res->status);
      const auto& ok = res->READDIR3res_u.resok;
      std::memcpy(args.cookieverf, ok.cookieverf, sizeof(args.cookieverf));
      for (const entry3* next = ok.reply.entries; next != nullptr;) {
        entry3 copy;
        std::memcpy(&copy, next, sizeof copy);
        const entry3* e = &copy;
        next = copy.nextentry;
        DirEntry de;
        de.name = e->name;
        de.fileid = e->fileid;
        de.cookie = e->cookie;
        args.cookie = e->cookie;
        out->push_back(std::move(de));
        progressed = true;
      }
      eof = ok.reply.eof != 0;
      return 0u;
    });
    // A reply that neither ends the listing nor adds an entry would resend the same cookie for
    // ever.
    if (err == 0 && !eof && !progressed) err = EIO;
  }
  return err;
}

// Byte counts are turned into 4096-byte fragments, rounding down: 10,000 total bytes give 2
// blocks. The name length limit is a fixed 255.
int Connection::FsStat(const Fh& fh, struct statvfs* out) {
  FSSTAT3args args{};
  args.fsroot = ToNfs(fh);
  return Call<FSSTAT3args>(rpc_nfs3_fsstat_async, &args, [&](void* d) {
    auto* res = static_cast<FSSTAT3res*>(d);
    if (res->status != NFS3_OK) return static_cast<uint32_t>(res->status);
    const auto& ok = res->FSSTAT3res_u.resok;
    constexpr unsigned long kFrag = 4096;
    std::memset(out, 0, sizeof(*out));
    out->f_bsize = kPreferredIo;
    out->f_frsize = kFrag;
    out->f_blocks = ok.tbytes / kFrag;
    out->f_bfree = ok.fbytes / kFrag;
    out->f_bavail = ok.abytes / kFrag;
    out->f_files = ok.tfiles;
    out->f_ffree = ok.ffiles;
    out->f_favail = ok.afiles;
    out->f_namemax = 255;
    return 0u;
  });
}

// Two steps on a private RPC context: connect to the mount port, then ask for the export's root
// handle. Both steps wait through Service under the same deadline, without a shutdown flag. The
// context is destroyed on every path, through fail or before the reply is inspected.
base::Result<Fh> MountExport(const Endpoint& ep, Clock::time_point deadline) {
  rpc_context* rpc = rpc_init_context();
  if (rpc == nullptr) return base::Fail("cannot create an RPC context");
  struct Reply {
    bool done = false;
    int status = RPC_STATUS_ERROR;
    std::string error;
    int mount_status = -1;
    Fh fh;
  } reply;
  auto on_reply = [](rpc_context*, int status, void* data, void* priv) {
    auto* r = static_cast<Reply*>(priv);
    r->done = true;
    r->status = status;
    if (status == RPC_STATUS_ERROR && data != nullptr) r->error = static_cast<const char*>(data);
  };
  auto on_mount = [](rpc_context*, int status, void* data, void* priv) {
    auto* r = static_cast<Reply*>(priv);
    r->done = true;
    r->status = status;
    if (status == RPC_STATUS_ERROR && data != nullptr) r->error = static_cast<const char*>(data);
    if (status == RPC_STATUS_SUCCESS && data != nullptr) {
      auto* res = static_cast<mountres3*>(data);
      r->mount_status = res->fhs_status;
      if (res->fhs_status == MNT3_OK) {
        const auto& h = res->mountres3_u.mountinfo.fhandle;
        r->fh.assign(h.fhandle3_val, h.fhandle3_len);
      }
    }
  };
  auto fail = [&](std::string why) {
    rpc_destroy_context(rpc);
    return base::Fail("cannot reach the drive server at " + ep.host + ":" +
                          std::to_string(ep.mount_port) + ": " + why,
                      base::ErrorKind::kUnavailable);
  };
  if (rpc_connect_port_async(rpc, ep.host.c_str(), ep.mount_port, MOUNT_PROGRAM, MOUNT_V3,
                             on_reply, &reply) != 0) {
    return fail(rpc_get_error(rpc));
  }
  if (!Service(rpc, [&] { return reply.done; }, nullptr, deadline)) return fail("timed out");
  if (reply.status != RPC_STATUS_SUCCESS) {
    return fail(reply.error.empty() ? "connection refused" : reply.error);
  }
  // Reset so the done flag left by the connect step cannot end the MNT wait at once.
  reply = Reply{};
  // Copied because the mount call takes a non-const char pointer.
  std::string export_path = ep.export_path;
  if (rpc_mount3_mnt_async(rpc, on_mount, export_path.data(), &reply) != 0) {
    return fail(rpc_get_error(rpc));
  }
  if (!Service(rpc, [&] { return reply.done; }, nullptr, deadline)) return fail("timed out");
  // Everything needed from the reply is already in reply's own fields, so the context can go
  // before they are read.
  rpc_destroy_context(rpc);
  if (reply.status != RPC_STATUS_SUCCESS) {
    return base::Fail("mount request failed: " + (reply.error.empty() ? "no answer" : reply.error),
                      base::ErrorKind::kUnavailable);
  }
  if (reply.mount_status != MNT3_OK) {
    return base::Fail("the server refused to export " + ep.export_path + ": " +
                          std::strerror(mountstat3_to_errno(reply.mount_status)),
                      base::ErrorKind::kPermission);
  }
  return reply.fh;
}

// max_size is raised to at least 1, so Acquire can always open a connection eventually.
ConnectionPool::ConnectionPool(Endpoint ep, size_t max_size, const std::atomic<bool>* gone)
    : ep_(std::move(ep)), max_size_(std::max<size_t>(max_size, 1)), gone_(gone) {}

ConnectionPool::~ConnectionPool() = default;

// A Lease from a failed Acquire holds nothing and returns nothing.
ConnectionPool::Lease::~Lease() {
  if (pool_ != nullptr && c_) pool_->Return(std::move(c_));
}

// Waits until a connection is idle or the count is below the cap, and reuses the most recently
// returned idle one. Otherwise it reserves a slot by raising open_ before unlocking, so concurrent
// callers cannot go past max_size_. Limits, check and open_limit are copied under the lock. A
// failed open gives back the slot, wakes one waiter and returns an empty Lease, which callers must
// check.
ConnectionPool::Lease ConnectionPool::Acquire() {
  std::unique_lock lock(mu_);
  // Called only when the wait below is about to block.
  if (idle_.empty() && open_ >= max_size_) {
    lock.unlock();
    StepAsideFromFuseReading();
    lock.lock();
  }
  cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_size_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(c));
  }
  ++open_;
  Limits limits = limits_;
  auto check = check_;
  const auto open_limit = open_limit_;
  lock.unlock();
  StepAsideFromFuseReading();  // connecting may take a while
  auto c = Connection::Open(ep_, gone_, open_limit);
  // The check applies only to freshly opened connections, not to reused idle ones.
  if (c && check && !check(**c)) c = base::Fail("refused by the pool's check");
  if (!c) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return Lease();
  }
  (*c)->set_limits(limits);
  return Lease(this, std::move(*c));
}

// A broken connection is dropped here and freed as the argument goes out of scope. Either way one
// waiter is woken, since a slot or an idle connection has just become available.
void ConnectionPool::Return(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  if (c->broken()) {
    --open_;  // closed by the destructor; the next Acquire opens a fresh one
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

// Applies to idle connections and to every connection opened after this.
void ConnectionPool::set_limits(const Limits& l) {
  std::lock_guard lock(mu_);
  limits_ = l;
  for (auto& c : idle_) c->set_limits(l);
}

// Runs once on each newly opened connection in Acquire; a false result closes it and fails that
// Acquire.
void ConnectionPool::set_check(std::function<bool(Connection&)> check) {
  std::lock_guard lock(mu_);
  check_ = std::move(check);
}

// The bound handed to Connection::Open for each new connection's mount.
void ConnectionPool::set_open_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  open_limit_ = limit;
}

// Returned by value under the lock, so callers get a consistent snapshot.
Limits ConnectionPool::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

}  // namespace halvora::nfsmount
