// The RPC side of a call: program and version checks, credentials, the
// procedure tables of MOUNT v3 and NFS v3, traces and warnings, and the
// helpers the procedures share (handle resolution, names, attributes).
#include "nfs3/dispatcher.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <random>

#include "base/log.h"
#include "base/sync/wait_refusal.h"
#include "nfs3/args.h"
#include "nfs3/xdr_codec.h"

namespace halvora::nfs3 {

namespace {

constexpr const char* kNfsNames[] = {
    "NULL",   "GETATTR", "SETATTR", "LOOKUP", "ACCESS",  "READLINK",    "READ",   "WRITE",
    "CREATE", "MKDIR",   "SYMLINK", "MKNOD",  "REMOVE",  "RMDIR",       "RENAME", "LINK",
    "READDIR", "READDIRPLUS", "FSSTAT", "FSINFO", "PATHCONF", "COMMIT"};
constexpr const char* kMountNames[] = {"MNT_NULL", "MNT", "DUMP", "UMNT", "UMNTALL", "EXPORT"};

nfstime3 ToNfsTime(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  nfstime3 out;
  out.seconds = static_cast<u_int>(ns / 1000000000);
  out.nseconds = static_cast<u_int>(ns % 1000000000);
  return out;
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }

fattr3 ToFattr(const FileInfo& fi, uint64_t fsid) {
  fattr3 a{};
  a.type = fi.IsDir() ? NF3DIR : NF3REG;
  a.mode = fi.mode & 07777;
  a.nlink = fi.nlink;
  a.uid = fi.uid;
  a.gid = fi.gid;
  a.size = fi.size < 0 ? 0 : static_cast<uint64_t>(fi.size);
  a.used = (a.size + 4095) & ~uint64_t{4095};
  a.fsid = fsid;
  a.fileid = fi.fileid;
  a.mtime = ToNfsTime(fi.mtime);
  a.atime = fi.atime == Time{} ? a.mtime : ToNfsTime(fi.atime);
  a.ctime = fi.ctime == Time{} ? a.mtime : ToNfsTime(fi.ctime);
  return a;
}

Dispatcher::Dispatcher(std::shared_ptr<Handler> handler, DispatcherOptions opts)
    : handler_(std::move(handler)), opts_(std::move(opts)) {
  // A new verifier per server instance tells clients that anything they
  // hold as unstable must be sent again.
  std::random_device rd;
  uint64_t v = (uint64_t{rd()} << 32) ^ rd() ^
               static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::memcpy(write_verf_, &v, sizeof write_verf_);
}

void Dispatcher::Dispatch(std::span<char> record, const std::string& peer,
                          std::vector<char>& reply) {
  auto started = std::chrono::steady_clock::now();
  rpc::CallHeader hdr;
  reply.clear();
  switch (rpc::ParseCallHeader(record, &hdr)) {
    case rpc::HeaderParse::kOk: break;
    case rpc::HeaderParse::kNotCall:
    case rpc::HeaderParse::kTruncated: return;
    case rpc::HeaderParse::kBadCred:
      rpc::AuthErrorReply(reply, hdr.xid, rpc::kAuthBadCred);
      rpc::Finish(reply);
      return;
  }
  if (hdr.rpcvers != 2) {
    rpc::RpcVersionMismatchReply(reply, hdr.xid);
    rpc::Finish(reply);
    return;
  }
  if (hdr.cred_flavor != kAuthNone && hdr.cred_flavor != kAuthSys) {
    rpc::AuthErrorReply(reply, hdr.xid, rpc::kAuthTooWeak);
    rpc::Finish(reply);
    return;
  }

  static constexpr Proc kNfsProcs[] = {
      &Dispatcher::NfsNull, &Dispatcher::Getattr, &Dispatcher::Setattr, &Dispatcher::Lookup,
      &Dispatcher::Access,  &Dispatcher::Readlink, &Dispatcher::Read,   &Dispatcher::Write,
      &Dispatcher::Create,  &Dispatcher::Mkdir,   &Dispatcher::Symlink, &Dispatcher::Mknod,
      &Dispatcher::Remove,  &Dispatcher::Rmdir,   &Dispatcher::Rename,  &Dispatcher::Link,
      &Dispatcher::Readdir, &Dispatcher::Readdirplus, &Dispatcher::Fsstat, &Dispatcher::Fsinfo,
      &Dispatcher::Pathconf, &Dispatcher::Commit};
  static constexpr Proc kMountProcs[] = {&Dispatcher::MountNull, &Dispatcher::MountMnt,
                                         &Dispatcher::MountDump, &Dispatcher::MountUmnt,
                                         &Dispatcher::MountUmntAll, &Dispatcher::MountExport};

  Proc proc = nullptr;
  const char* name = "?";
  if (hdr.prog == rpc::kNfsProgram || hdr.prog == rpc::kMountProgram) {
    bool nfs = hdr.prog == rpc::kNfsProgram;
    if (hdr.vers != 3) {
      rpc::MismatchReply(reply, hdr.xid, 3, 3);
    } else if (nfs && hdr.proc < std::size(kNfsProcs)) {
      proc = kNfsProcs[hdr.proc];
      name = kNfsNames[hdr.proc];
    } else if (!nfs && hdr.proc < std::size(kMountProcs)) {
      proc = kMountProcs[hdr.proc];
      name = kMountNames[hdr.proc];
    } else {
      rpc::AcceptedReply(reply, hdr.xid, rpc::kProcUnavail);
    }
  } else {
    rpc::AcceptedReply(reply, hdr.xid, rpc::kProgUnavail);
  }

  Call c;
  c.hdr = hdr;
  c.args = record.subspan(hdr.body_offset);
  c.peer = &peer;
  if (proc != nullptr) {
    rpc::AcceptedReply(reply, hdr.xid, rpc::kSuccess);
    c.out = &reply;
    if (!(this->*proc)(c)) {
      rpc::AcceptedReply(reply, hdr.xid, rpc::kGarbageArgs);
      c.detail += " (garbage arguments)";
    } else if (c.encode_failed) {
      rpc::AcceptedReply(reply, hdr.xid, rpc::kSystemErr);
      base::Logf("nfs: %s %s: reply could not be encoded", peer.c_str(), name);
    }
  }
  rpc::Finish(reply);

  if (opts_.debug) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - started).count();
    base::Logf("nfs: %s xid=%08x prog=%u vers=%u proc=%u uid=%u %s%s -> %s (%lld us, %zu bytes)",
               peer.c_str(), hdr.xid, hdr.prog, hdr.vers, hdr.proc, hdr.uid, name,
               c.detail.c_str(), std::string(StatusName(c.status)).c_str(),
               static_cast<long long>(us), reply.size());
  }
}

bool Dispatcher::AnswersAtOnce(std::span<char> record, rpc::CallHeader* header) const {
  rpc::CallHeader parsed;
  rpc::CallHeader& hdr = header != nullptr ? *header : parsed;
  if (rpc::ParseCallHeader(record, &hdr) != rpc::HeaderParse::kOk) return false;
  if (hdr.prog == rpc::kMountProgram) return true;
  if (hdr.prog != rpc::kNfsProgram || hdr.vers != 3) return true;  // answered with an error
  switch (hdr.proc) {
    case NFS3_NULL:
    case NFS3_GETATTR:
    case NFS3_LOOKUP:
    case NFS3_ACCESS:
    case NFS3_MKDIR:
    case NFS3_RENAME:
    case NFS3_REMOVE:
    case NFS3_READDIR:
    case NFS3_READDIRPLUS:
    case NFS3_FSSTAT:
    case NFS3_FSINFO:
    case NFS3_PATHCONF:
    case NFS3_READLINK:
    case NFS3_SYMLINK:
    case NFS3_MKNOD:
    case NFS3_LINK:
      return true;
    case NFS3_CREATE: {
      // Only an unchecked create of an existing file with a size can open
      // (and so fetch) the file's contents.
      CreateArgs a;
      if (!DecodeCreate(record.subspan(hdr.body_offset), &a)) return false;
      return a.how.mode != UNCHECKED || !a.how.createhow3_u.obj_attributes.size.set_it;
    }
    case NFS3_SETATTR: {
      // Mode, owner and times are attributes alone; a size change opens the
      // file, which may have to be fetched first.
      SetattrArgs a;
      if (!DecodeSetattr(record.subspan(hdr.body_offset), &a)) return false;
      return !a.new_attributes.size.set_it;
    }
    case NFS3_WRITE: {
      // A small write is over sooner than the hand-off to a worker. Its
      // open gives up inside a RefuseWaits scope when the file must be
      // fetched first. A large one goes to a worker, so that the writes
      // queued behind it on the connection run beside it.
      WriteArgs a;
      if (!DecodeWrite(record.subspan(hdr.body_offset), &a)) return false;
      return a.count <= kQuickWrite;
    }
    case NFS3_READ: {
      // As a small write: a worker's hand-off and its wake-up took longer
      // than reading a few pages from the local disk. A read whose file
      // must be fetched first gives up and goes to a worker.
      if (!handler_->ReadsGiveWay()) return false;
      ReadArgs a;
      if (!DecodeRead(record.subspan(hdr.body_offset), &a)) return false;
      return a.count <= kQuickRead;
    }
    default:
      return false;
  }
}

base::Result<Dispatcher::Target> Dispatcher::Resolve(const nfs_fh3& fh, Call& c) {
  if (opts_.debug) c.detail += " fh=" + std::to_string(fh.data.data_len) + "b";
  if (fh.data.data_len == 0 || fh.data.data_len > NFS3_FHSIZE) {
    return base::Fail("bad handle", base::ErrorKind::kBadHandle);
  }
  auto t = handler_->FromHandle(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(fh.data.data_val), fh.data.data_len));
  if (!t) return base::Fail(t.error());
  if (!t->fs) return base::Fail("handle resolved to no filesystem", base::ErrorKind::kStale);
  Target out{t->fs, std::move(t->path), {}, std::move(t->info)};
  out.path = out.fs->Join(out.elems);
  if (opts_.debug) c.detail += " " + out.path;
  return out;
}

base::Result<FileInfo> Dispatcher::InfoOf(Target& t) const {
  if (!t.info) {
    auto fi = t.fs->Lstat(t.path);
    if (!fi) return fi;
    t.info = std::move(*fi);
  }
  return *t.info;
}

base::Result<Dispatcher::Target> Dispatcher::ResolveDir(const nfs_fh3& fh, Call& c) {
  auto t = Resolve(fh, c);
  if (!t) return t;
  auto fi = InfoOf(*t);
  if (!fi) return base::Fail(fi.error());
  if (!fi->IsDir()) return base::Fail(t->path + ": not a folder", base::ErrorKind::kNotDir);
  return t;
}

namespace {
// Names that cannot be a single element of a path. A NUL byte is refused
// like "/": cutting the name short at it would act on another file than
// the one the client named.
base::Status CheckName(std::string_view name) {
  if (name.empty()) return base::Fail("empty name", base::ErrorKind::kInvalid);
  if (name.find('\0') != std::string_view::npos) {
    return base::Fail("name contains a NUL byte", base::ErrorKind::kInvalid);
  }
  if (name.size() > 255) return base::Fail("name too long", base::ErrorKind::kNameTooLong);
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Fail("invalid name \"" + std::string(name) + "\"", base::ErrorKind::kInvalid);
  }
  return {};
}
}  // namespace

base::Result<Dispatcher::Target> Dispatcher::Child(const Target& dir, std::string_view name) const {
  if (auto ok = CheckName(name); !ok) return base::Fail(ok.error());
  Target out{dir.fs, dir.elems, {}};
  out.elems.emplace_back(name);
  out.path = out.fs->Join(out.elems);
  return out;
}

nfsstat3 Dispatcher::Fail(Call& c, const base::Error& err, const char* what) const {
  NfsStatus s = StatusFromError(err);
  c.status = s;
  if (opts_.debug) c.detail += std::string(" [") + err.message() + "]";
  if ((s == NfsStatus::kIO || s == NfsStatus::kServerFault) && !base::Refused()) {
    base::Logf("nfs: %s %s: %s", c.peer ? c.peer->c_str() : "?", what, err.message().c_str());
  }
  return static_cast<nfsstat3>(s);
}

post_op_attr Dispatcher::PostOp(Filesystem& fs, const std::string& path) const {
  post_op_attr a{};
  if (auto fi = fs.Lstat(path)) {
    a.attributes_follow = 1;
    a.post_op_attr_u.attributes = ToFattr(*fi, opts_.fsid);
  }
  return a;
}

}  // namespace halvora::nfs3
