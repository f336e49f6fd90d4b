// FUSE low-level requests answered with NFS3 calls (see fuse_fs.h).
#include "fuse_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fuse_loop.h"
#include "fusemount/hidden_names.h"

namespace halvora::nfsmount {
namespace {

// One open file: the handle is copied so the file keeps working whatever
// happens to the node table meanwhile.
struct OpenFile {
  Fh fh;
};

// One open folder: the whole listing, fetched when reading starts (offset 0)
// so the kernel's offsets are plain indexes into a stable snapshot.
struct OpenDir {
  Fh fh;
  std::mutex mu;
  bool loaded = false;
  std::vector<DirEntry> entries;
};

Drive* Self(fuse_req_t req) { return static_cast<Drive*>(fuse_req_userdata(req)); }

// Resolves a node id, or answers the request with ESTALE and yields nothing.
std::optional<Fh> NodeHandle(fuse_req_t req, fuse_ino_t ino) {
  auto fh = Self(req)->nodes().Handle(ino);
  if (!fh) fuse_reply_err(req, ESTALE);
  return fh;
}

// Runs fn with a pooled connection; the connection goes back to the pool
// before the reply is sent. When the connection drops under a call, the
// call is sent again on a fresh one, as a hard NFS mount does: a daemon
// restarting (on its port or another, see Endpoint::port_file) is waited
// for. The wait ends when the server answers, when the caller is
// interrupted (a signal, as on an "intr" mount), when the drive is
// unmounted, or when the watchdog gives the server up (ETIMEDOUT, "timed
// out", not the EIO of a failed disk).
template <class Fn>
int WithConn(fuse_req_t req, Fn fn) {
  Drive* d = Self(req);
  struct Waiting {
    std::atomic<int>* n = nullptr;
    ~Waiting() {
      if (n) n->fetch_sub(1);
    }
  } waiting;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 1) {
      waiting.n = &d->waiting();
      waiting.n->fetch_add(1);
    }
    if (attempt > 0) {
      if (d->gone()) return ETIMEDOUT;
      if (fuse_req_interrupted(req)) return EINTR;
      if (d->unmounted()) return EIO;
      StepAsideFromFuseReading();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(250, 25 << std::min(attempt, 4))));
    }
    auto lease = d->pool().Acquire();
    if (!lease) continue;
    int err = fn(lease);
    if (!lease->broken()) return err;
  }
}

// Keeps an open file at dir/name alive when it is about to be removed or
// replaced: moves it to its hidden name in the root instead (see
// open_files.h), a name that tells the server which of the two it was.
// *hidden tells whether it did; keep is a handle never to hide (a rename's
// own source).
template <class Lease>
int HideIfOpen(Drive* d, Lease& c, const Fh& dir, const std::string& name, fusemount::HiddenFor why,
               bool* hidden, const Fh& keep = {}) {
  *hidden = false;
  if (!d->open_files().Any()) return 0;
  Fh fh;
  struct stat st {};
  if (c->Lookup(dir, name, &fh, &st) != 0 || !S_ISREG(st.st_mode) || fh == keep ||
      !d->open_files().IsOpen(fh)) {
    return 0;
  }
  auto root = d->nodes().Handle(NodeTable::kRootId);
  const std::string to = fusemount::HiddenName(static_cast<uint64_t>(st.st_ino), why);
  d->Changed(dir);
  d->Changed(*root);
  if (int e = c->Rename(dir, name, *root, to); e != 0) return e;
  *hidden = true;
  // Closed meanwhile: nothing holds it any more.
  if (!d->open_files().Hidden(fh, to)) (void)c->Remove(*root, to);
  return 0;
}

// Opens are counted per handle so that a removal knows to hide the file.
OpenFile* KeepOpen(Drive* d, const Fh& fh) {
  d->open_files().Opened(fh);
  return d->Keep(std::make_shared<OpenFile>(OpenFile{fh}));
}

void DropOpen(fuse_req_t req, OpenFile* f) {
  Drive* d = Self(req);
  if (auto hidden = d->open_files().Closed(f->fh)) {
    auto root = d->nodes().Handle(NodeTable::kRootId);
    (void)WithConn(req, [&](auto& c) { return c->Remove(*root, *hidden); });
  }
  d->Drop(f);
}

void ReplyEntry(fuse_req_t req, const Fh& fh, const struct stat& st) {
  Drive* d = Self(req);
  fuse_entry_param e{};
  e.ino = d->nodes().Ref(fh);
  e.attr = st;
  e.attr_timeout = d->options().attr_timeout;
  e.entry_timeout = d->options().entry_timeout;
  // The kernel takes the reference only if the reply reaches it.
  if (fuse_reply_entry(req, &e) != 0) d->nodes().Forget(e.ino, 1);
}

bool IsDots(const std::string& name) { return name == "." || name == ".."; }

// Hard links, symbolic links and special files are optional for a server;
// the calls that make them report "not possible here" as EPERM.
int NotPossibleAsPerm(int err) { return err == EOPNOTSUPP ? EPERM : err; }

// The hidden names are the mount program's own (see HideIfOpen): a file a
// program made under one would drop out of its listings and, in the root,
// be removed at the next mount. Refused as the server refuses a name it
// cannot take ("..", a NUL byte), with EINVAL, so a program sees a bad
// name rather than a missing permission.
bool RefusedName(fuse_req_t req, const char* name) {
  if (!fusemount::IsHiddenName(name)) return false;
  fuse_reply_err(req, EINVAL);
  return true;
}

// Files hidden by an earlier run of the mount program that ended before
// their last close: no process can hold them now. Only a name made from the
// file's own id is ours; other names of the hidden space were made before
// it was kept, by someone else, and stay.
void ClearHidden(Drive* d) {
  auto root = d->nodes().Handle(NodeTable::kRootId);
  auto c = d->pool().Acquire();
  if (!root || !c) return;
  std::vector<DirEntry> entries;
  if (c->ReadDir(*root, &entries) != 0) return;
  for (const auto& e : entries) {
    if (fusemount::IsHiddenNameOf(e.name, e.fileid)) (void)c->Remove(*root, e.name);
  }
}

void Init(void* userdata, fuse_conn_info* conn) {
  auto* d = static_cast<Drive*>(userdata);
  conn->max_write = d->options().max_write;
  conn->max_read = d->options().max_write;  // must equal the session's max_read option
  conn->max_readahead = d->options().max_write;
  // Let the kernel keep more reads and writes in flight than its default 12:
  // they spread over the connection pool.
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  conn->want |= FUSE_CAP_ASYNC_READ;
  // Every write goes straight to the server so another client of the drive
  // (the daemon itself) sees it at once; no write-back caching.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  ClearHidden(d);
  if (d->on_init) d->on_init();
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto dir = NodeHandle(req, parent);
  if (!dir) return;
  if (Self(req)->known().SurelyMissing(*dir, name, KnownNames::Clock::now())) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  Fh fh;
  struct stat st {};
  int err = WithConn(req, [&](auto& c) { return c->Lookup(*dir, name, &fh, &st); });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  ReplyEntry(req, fh, st);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Self(req)->nodes().Forget(ino, nlookup);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) Self(req)->nodes().Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto fh = NodeHandle(req, ino);
  if (!fh) return;
  struct stat st {};
  int err = WithConn(req, [&](auto& c) { return c->GetAttr(*fh, &st); });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_attr(req, &st, Self(req)->options().attr_timeout);
}

// Whether a caller may access a node of these attributes as a local disk
// answers it: root reads and writes anything and runs only what has an
// execute bit somewhere; everyone else gets the bits of their class.
bool Allowed(const struct stat& st, uid_t uid, gid_t gid, int mask) {
  if (uid == 0) return !(mask & X_OK) || S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
  unsigned bits = st.st_mode & 07;
  if (st.st_uid == uid) {
    bits = (st.st_mode >> 6) & 07;
  } else if (st.st_gid == gid) {
    bits = (st.st_mode >> 3) & 07;
  }
  return (static_cast<unsigned>(mask) & (R_OK | W_OK | X_OK) & ~bits) == 0;
}

// Without an answer here the kernel takes every access() as allowed.
void Access(fuse_req_t req, fuse_ino_t ino, int mask) {
  auto fh = NodeHandle(req, ino);
  if (!fh) return;
  struct stat st {};
  int err = WithConn(req, [&](auto& c) { return c->GetAttr(*fh, &st); });
  if (err == 0 && mask != F_OK) {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    if (!Allowed(st, ctx->uid, ctx->gid, mask)) err = EACCES;
  }
  fuse_reply_err(req, err);
}

// NFS3 carries times as unsigned 32-bit seconds (1970 to 2106); anything
// else would be stored as a different time.
bool NfsCanCarry(const struct timespec& ts) {
  return ts.tv_sec >= 0 && ts.tv_sec <= static_cast<time_t>(UINT32_MAX);
}

TimeChange TimeFrom(int to_set, int set_bit, int now_bit, const struct timespec& ts) {
  TimeChange t;
  if (to_set & now_bit) {
    t.how = TimeChange::kServerNow;
  } else if (to_set & set_bit) {
    t.how = TimeChange::kClient;
    t.ts = ts;
  }
  return t;
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  Fh fh;
  if (fi != nullptr && fi->fh != 0) {
    fh = reinterpret_cast<OpenFile*>(fi->fh)->fh;
  } else {
    auto h = NodeHandle(req, ino);
    if (!h) return;
    fh = *h;
  }
  AttrChange change;
  if (to_set & FUSE_SET_ATTR_MODE) change.mode = attr->st_mode;
  if (to_set & FUSE_SET_ATTR_UID) change.uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) change.gid = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_SIZE) change.size = static_cast<uint64_t>(attr->st_size);
  change.atime = TimeFrom(to_set, FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, attr->st_atim);
  change.mtime = TimeFrom(to_set, FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, attr->st_mtim);
  for (const TimeChange* t : {&change.atime, &change.mtime}) {
    if (t->how == TimeChange::kClient && !NfsCanCarry(t->ts)) {
      fuse_reply_err(req, EOVERFLOW);
      return;
    }
  }
  struct stat st {};
  int err = WithConn(req, [&](auto& c) { return c->SetAttr(fh, change, &st); });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_attr(req, &st, Self(req)->options().attr_timeout);
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  auto fh = NodeHandle(req, ino);
  if (!fh) return;
  std::string target;
  int err = WithConn(req, [&](auto& c) { return c->ReadLink(*fh, &target); });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_readlink(req, target.c_str());
}

void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  if (RefusedName(req, name)) return;
  auto dir = NodeHandle(req, parent);
  if (!dir) return;
  Fh fh;
  struct stat st {};
  Self(req)->Changed(*dir);
  Self(req)->known().MayExist(*dir, name);
  const uint32_t id = NewCallId();
  int err = WithConn(req, [&](auto& c) {
    if (S_ISREG(mode)) return c->Create(*dir, name, mode, /*exclusive=*/true, &fh, &st, id);
    return NotPossibleAsPerm(c->Mknod(*dir, name, mode, rdev, &fh, &st));
  });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  ReplyEntry(req, fh, st);
}

void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (RefusedName(req, name)) return;
  auto dir = NodeHandle(req, parent);
  if (!dir) return;
  Fh fh;
  struct stat st {};
  Drive* d = Self(req);
  d->Changed(*dir);
  d->known().MayExist(*dir, name);
  // Taken before the call: the folder was certainly empty by then.
  const auto asked = KnownNames::Clock::now();
  int tries = 0;
  const uint32_t id = NewCallId();
  int err = WithConn(req, [&](auto& c) {
    ++tries;
    return c->Mkdir(*dir, name, mode, &fh, &st, id);
  });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  // Sent again after a dropped connection, it may have been another
  // client's folder the server answered about.
  if (tries == 1) d->known().MadeEmpty(fh, asked);
  ReplyEntry(req, fh, st);
}

void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  if (RefusedName(req, name)) return;
  auto dir = NodeHandle(req, parent);
  if (!dir) return;
  Fh fh;
  struct stat st {};
  Self(req)->Changed(*dir);
  Self(req)->known().MayExist(*dir, name);
  int err = WithConn(req, [&](auto& c) {
    return NotPossibleAsPerm(c->Symlink(*dir, name, target, &fh, &st));
  });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  ReplyEntry(req, fh, st);
}

// A removal sent again after its connection dropped (the server restarting)
// finds nothing when the first one was carried out before the drop.
int GoneAlready(int err, bool again) { return err == ENOENT && again ? 0 : err; }

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto dir = NodeHandle(req, parent);
  if (!dir) return;
  Drive* d = Self(req);
  d->Changed(*dir);
  int tries = 0;
  const uint32_t id = NewCallId();
  int err = WithConn(req, [&](auto& c) {
    const bool again = tries++ > 0;
    bool hidden = false;
    int e = HideIfOpen(d, c, *dir, name, fusemount::HiddenFor::kRemoved, &hidden);
    if (e != 0 || hidden) return e;
    return GoneAlready(c->Remove(*dir, name, id), again);
  });
  if (err == 0) d->known().Gone(*dir, name);
  fuse_reply_err(req, err);
}

void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto dir = NodeHandle(req, parent);
  if (!dir) return;
  Self(req)->Changed(*dir);
  int tries = 0;
  const uint32_t id = NewCallId();
  int err = WithConn(req, [&](auto& c) { return GoneAlready(c->Rmdir(*dir, name, id), tries++ > 0); });
  if (err == 0) Self(req)->known().Gone(*dir, name);
  fuse_reply_err(req, err);
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
            const char* newname, unsigned int flags) {
  // NFS3 has no atomic no-replace or exchange; EINVAL makes mv and friends
  // fall back to a plain rename.
  if (flags != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  // Only the name made here is checked: a file left under a hidden name
  // from before can still be moved out of it.
  if (RefusedName(req, newname)) return;
  auto from = NodeHandle(req, parent);
  if (!from) return;
  auto to = NodeHandle(req, newparent);
  if (!to) return;
  Drive* d = Self(req);
  d->Changed(*from);
  d->Changed(*to);
  d->known().MayExist(*to, newname);
  const uint32_t id = NewCallId();
  int err = WithConn(req, [&](auto& c) {
    // A server may name objects by path and so hand out a new handle after a
    // rename; the kernel keeps using the moved node, so point it at the new
    // handle. Servers with stable handles answer the same handle twice.
    Fh old_fh, new_fh;
    struct stat st {};
    bool had_old = c->Lookup(*from, name, &old_fh, &st) == 0;
    bool hidden = false;
    if (had_old) {
      if (int h = HideIfOpen(d, c, *to, newname, fusemount::HiddenFor::kReplaced, &hidden, old_fh); h != 0) return h;
    }
    int e = c->Rename(*from, name, *to, newname, id);
    if (e != 0 || !had_old) return e;
    if (c->Lookup(*to, newname, &new_fh, &st) == 0 && new_fh != old_fh) {
      if (auto id = d->nodes().Find(old_fh)) d->nodes().Rebind(*id, new_fh);
    }
    return 0;
  });
  if (err == 0 && (*from != *to || std::strcmp(name, newname) != 0)) d->known().Gone(*from, name);
  fuse_reply_err(req, err);
}

void Link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  if (RefusedName(req, newname)) return;
  auto fh = NodeHandle(req, ino);
  if (!fh) return;
  auto dir = NodeHandle(req, newparent);
  if (!dir) return;
  Fh linked;
  struct stat st {};
  Self(req)->Changed(*dir);
  Self(req)->known().MayExist(*dir, newname);
  int err = WithConn(req, [&](auto& c) {
    int e = NotPossibleAsPerm(c->Link(*fh, *dir, newname));
    if (e != 0) return e;
    return c->Lookup(*dir, newname, &linked, &st);
  });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  ReplyEntry(req, linked, st);
}

bool WantsWrite(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (Self(req)->options().read_only && WantsWrite(fi->flags)) {
    fuse_reply_err(req, EROFS);
    return;
  }
  auto fh = NodeHandle(req, ino);
  if (!fh) return;
  // The kernel leaves O_TRUNC to us (atomic_o_trunc): without it an
  // overwrite keeps the old tail. NFS3 truncates by a size change, which
  // the server does without fetching the bytes it throws away. A local
  // disk truncates a read-only open with O_TRUNC too.
  if (fi->flags & O_TRUNC) {
    AttrChange change;
    change.size = 0;
    struct stat st {};
    int err = WithConn(req, [&](auto& c) { return c->SetAttr(*fh, change, &st); });
    if (err != 0) {
      fuse_reply_err(req, err);
      return;
    }
  }
  auto* f = KeepOpen(Self(req), *fh);
  fi->fh = reinterpret_cast<uint64_t>(f);
  fi->keep_cache = 0;
  if (fuse_reply_open(req, fi) != 0) DropOpen(req, f);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  if (Self(req)->options().read_only) {
    fuse_reply_err(req, EROFS);
    return;
  }
  if (RefusedName(req, name)) return;
  auto dir = NodeHandle(req, parent);
  if (!dir) return;
  Fh fh;
  struct stat st {};
  const bool exclusive = (fi->flags & O_EXCL) != 0;
  Self(req)->Changed(*dir);
  Self(req)->known().MayExist(*dir, name);
  const uint32_t id = NewCallId();
  int err = WithConn(req, [&](auto& c) {
    int e = c->Create(*dir, name, mode, exclusive, &fh, &st, id);
    // The name may have appeared since the kernel looked: O_TRUNC still holds.
    if (e == 0 && (fi->flags & O_TRUNC) && st.st_size > 0) {
      AttrChange change;
      change.size = 0;
      e = c->SetAttr(fh, change, &st);
    }
    return e;
  });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  Drive* d = Self(req);
  auto* f = KeepOpen(d, fh);
  fi->fh = reinterpret_cast<uint64_t>(f);
  fi->keep_cache = 0;
  fuse_entry_param e{};
  e.ino = d->nodes().Ref(fh);
  e.attr = st;
  e.attr_timeout = d->options().attr_timeout;
  e.entry_timeout = d->options().entry_timeout;
  if (fuse_reply_create(req, &e, fi) != 0) {
    d->nodes().Forget(e.ino, 1);
    DropOpen(req, f);
  }
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  const Fh& fh = reinterpret_cast<OpenFile*>(fi->fh)->fh;
  thread_local std::vector<char> buf;
  if (buf.size() < size) buf.resize(size);
  size_t got = 0;
  int err = WithConn(req, [&](auto& c) {
    return c->Read(fh, static_cast<uint64_t>(off), size, buf.data(), &got);
  });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_buf(req, buf.data(), got);
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off,
           fuse_file_info* fi) {
  const Fh& fh = reinterpret_cast<OpenFile*>(fi->fh)->fh;
  size_t wrote = 0;
  int err = WithConn(req, [&](auto& c) {
    return c->Write(fh, static_cast<uint64_t>(off), data, size, &wrote);
  });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_write(req, wrote);
}

// Writes are stable on the server before they are answered, so there is
// nothing left to push at close or fsync. There is no FLUSH at all: the
// kernel, answered "not implemented" once, closes files without asking us,
// which saves every close a round trip.
void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  DropOpen(req, reinterpret_cast<OpenFile*>(fi->fh));
  fuse_reply_err(req, 0);
}

void OpenDirOp(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto fh = NodeHandle(req, ino);
  if (!fh) return;
  auto* dir = Self(req)->Keep(std::make_shared<OpenDir>());
  dir->fh = *fh;
  fi->fh = reinterpret_cast<uint64_t>(dir);
  fi->cache_readdir = 1;
  fi->keep_cache = Self(req)->ListingFresh(*fh) ? 1 : 0;
  if (fuse_reply_open(req, fi) != 0) Self(req)->Drop(dir);
}

int LoadDir(fuse_req_t req, OpenDir* dir) {
  std::vector<DirEntry> entries;
  struct stat self {};
  int err = WithConn(req, [&](auto& c) {
    int e = c->ReadDir(dir->fh, &entries);
    if (e == 0) e = c->GetAttr(dir->fh, &self);
    return e;
  });
  if (err != 0) return err;
  // Not every server lists "." and ".."; programs expect them.
  bool has_dot = false, has_dotdot = false;
  for (const auto& e : entries) {
    has_dot |= e.name == ".";
    has_dotdot |= e.name == "..";
  }
  std::vector<DirEntry> out;
  out.reserve(entries.size() + 2);
  for (const char* name : {".", ".."}) {
    if ((name[1] == 0 && has_dot) || (name[1] == '.' && has_dotdot)) continue;
    DirEntry e;
    e.name = name;
    e.fileid = static_cast<uint64_t>(self.st_ino);
    out.push_back(std::move(e));
  }
  for (auto& e : entries) {
    if (!fusemount::IsHiddenNameOf(e.name, e.fileid)) out.push_back(std::move(e));
  }
  dir->entries = std::move(out);
  dir->loaded = true;
  Self(req)->Listed(dir->fh);
  return 0;
}

void ReadDirCommon(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  auto* dir = reinterpret_cast<OpenDir*>(fi->fh);
  Drive* d = Self(req);
  // Held by another read of this listing, perhaps across a wait for the
  // server: stop reading requests before waiting for it.
  std::unique_lock lock(dir->mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    StepAsideFromFuseReading();
    lock.lock();
  }
  if (off == 0 || !dir->loaded) {
    if (int err = LoadDir(req, dir); err != 0) {
      lock.unlock();
      fuse_reply_err(req, err);
      return;
    }
  }
  std::vector<char> buf(size);
  size_t used = 0;
  std::vector<uint64_t> refs;  // references to hand back if the reply fails
  for (size_t i = static_cast<size_t>(off); i < dir->entries.size(); ++i) {
    const DirEntry& e = dir->entries[i];
    struct stat st {};
    if (e.has_attr) st = e.attr;
    st.st_ino = e.fileid;
    const off_t next = static_cast<off_t>(i + 1);
    size_t need;
    if (plus) {
      fuse_entry_param p{};
      p.attr = st;
      // "." and ".." and entries without a handle carry no node: the kernel
      // then only lists the name.
      if (!IsDots(e.name) && e.has_fh && e.has_attr) {
        p.ino = d->nodes().Ref(e.fh);
        p.attr_timeout = d->options().attr_timeout;
        p.entry_timeout = d->options().entry_timeout;
      }
      need = fuse_add_direntry_plus(req, buf.data() + used, size - used, e.name.c_str(), &p, next);
      if (need > size - used) {
        if (p.ino != 0) d->nodes().Forget(p.ino, 1);
        break;
      }
      if (p.ino != 0) refs.push_back(p.ino);
    } else {
      need = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st, next);
      if (need > size - used) break;
    }
    used += need;
  }
  // Let go of the listing before it is answered: once the caller has its
  // entries it may close the folder, and the release, on another thread,
  // frees the listing and this lock with it.
  lock.unlock();
  if (fuse_reply_buf(req, buf.data(), used) != 0) {
    for (uint64_t id : refs) d->nodes().Forget(id, 1);
  }
}

void ReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ReadDirCommon(req, size, off, fi, /*plus=*/false);
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ReadDirCommon(req, size, off, fi, /*plus=*/true);
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Self(req)->Drop(reinterpret_cast<OpenDir*>(fi->fh));
  fuse_reply_err(req, 0);
}

void FsyncDir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

void StatFs(fuse_req_t req, fuse_ino_t) {
  auto root = Self(req)->nodes().Handle(NodeTable::kRootId);
  struct statvfs sv {};
  int err = WithConn(req, [&](auto& c) { return c->FsStat(*root, &sv); });
  if (err != 0) {
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_statfs(req, &sv);
}

fuse_lowlevel_ops MakeOps() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.forget_multi = ForgetMulti;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.readlink = ReadLink;
  ops.mknod = Mknod;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.symlink = Symlink;
  ops.rename = Rename;
  ops.link = Link;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = Fsync;
  ops.release = Release;
  ops.opendir = OpenDirOp;
  ops.readdir = ReadDir;
  ops.readdirplus = ReadDirPlus;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FsyncDir;
  ops.statfs = StatFs;
  ops.access = Access;
  return ops;
}

}  // namespace

void Drive::Listed(const Fh& dir) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(listed_mu_);
  // Stale marks are worth nothing; sweep them now and then.
  if (listed_.size() >= 4096) {
    std::erase_if(listed_, [&](const auto& kv) {
      return now - kv.second >= std::chrono::duration<double>(options_.entry_timeout);
    });
  }
  listed_[dir] = now;
}

void Drive::Changed(const Fh& dir) {
  std::lock_guard lock(listed_mu_);
  listed_.erase(dir);
}

bool Drive::ListingFresh(const Fh& dir) {
  std::lock_guard lock(listed_mu_);
  auto it = listed_.find(dir);
  return it != listed_.end() &&
         std::chrono::steady_clock::now() - it->second < std::chrono::duration<double>(options_.entry_timeout);
}

const fuse_lowlevel_ops& Drive::Ops() {
  static const fuse_lowlevel_ops ops = MakeOps();
  return ops;
}

}  // namespace halvora::nfsmount
