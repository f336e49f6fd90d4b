// The NFS version 3 procedures on files: attributes, lookups, reads, writes,
// creation, removal and renames. One short function per procedure: decode,
// call the filesystem, encode. Folder listings are in dir_procs.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/answering_call.h"
#include "nfs3/args.h"
#include "nfs3/dispatcher.h"
#include "nfs3/reply.h"
#include "nfs3/xdr_codec.h"

namespace halvora::nfs3 {

namespace {

// Records the status on the call and returns it as the wire status by a plain cast, so each
// NfsStatus value is sent as the nfsstat3 number it equals.
nfsstat3 Set(Dispatcher::Call& c, NfsStatus s) {
  c.status = s;
  return static_cast<nfsstat3>(s);
}

// Builds the weak cache consistency "before" attributes, which hold only size, mtime and ctime;
// fsid 0 is passed because no fsid goes into this subset.
pre_op_attr PreOp(const FileInfo& fi) {
  pre_op_attr p{};
  p.attributes_follow = 1;
  fattr3 a = ToFattr(fi, 0);
  p.pre_op_attr_u.attributes.size = a.size;
  p.pre_op_attr_u.attributes.mtime = a.mtime;
  p.pre_op_attr_u.attributes.ctime = a.ctime;
  return p;
}

// Time{} is the epoch, so seconds 10 and nseconds 500 give epoch + 10 s + 500 ns.
Time FromNfsTime(const nfstime3& t) {
  return Time{} + std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nseconds);
}

// The result points into h's own bytes without copying them, so h must stay alive and unchanged
// until the reply holding this handle has been encoded.
nfs_fh3 FhOf(Handle& h) {
  nfs_fh3 fh{};
  fh.data.data_len = static_cast<u_int>(h.size());
  fh.data.data_val = reinterpret_cast<char*>(h.data());
  return fh;
}

// An empty handle leaves handle_follows at 0 from the value-initialisation, so the reply says that
// no handle follows.
post_op_fh3 PostOpFh(Handle& h) {
  post_op_fh3 p{};
  if (!h.empty()) {
    p.handle_follows = 1;
    p.post_op_fh3_u.handle = FhOf(h);
  }
  return p;
}

// Sets a file's size through an open file. Truncating to zero goes through
// the open itself, so that a filesystem never has to fetch content it is
// about to throw away.
base::Status SetSize(Filesystem& fs, const std::string& path, uint64_t size) {
  // Example: size 0 gives O_RDWR | O_TRUNC and no Truncate call; size 4096 opens without O_TRUNC
  // and then truncates to 4096.
  int flags = O_RDWR | (size == 0 ? O_TRUNC : 0);
  auto f = fs.OpenFile(path, flags, 0);
  if (!f) return base::Fail(f.error());
  base::Status st;
  if (size > 0) st = (*f)->Truncate(static_cast<int64_t>(size));
  // Close runs even when Truncate failed; a truncate error is reported ahead of a close error.
  auto closed = (*f)->Close();
  if (!st) return st;
  return closed;
}

}  // namespace

bool Dispatcher::NfsNull(Call&) { return true; }

// Resolves the handle, reads its attributes and answers with them; either failure becomes the
// reply status through Fail.
bool Dispatcher::Getattr(Call& c) {
  Args<ObjectArgs, DecodeObject> a(c.args);
  if (!a) return false;
  GETATTR3res res{};
  auto t = Resolve(a->object, c);
  if (!t) {
    res.status = Fail(c, t.error(), "getattr");
  } else if (auto fi = InfoOf(*t); !fi) {
    res.status = Fail(c, fi.error(), "getattr");
  } else {
    res.GETATTR3res_u.resok.obj_attributes = ToFattr(*fi, opts_.fsid);
  }
  return Reply<GETATTR3res, zdr_GETATTR3res>(c, res);
}

bool Dispatcher::Setattr(Call& c) {
  Args<SetattrArgs, DecodeSetattr> a(c.args);
  if (!a) return false;
  SETATTR3res res{};
  auto& wcc = res.SETATTR3res_u.resok.obj_wcc;  // same layout in resfail
  auto t = Resolve(a->object, c);
  if (!t) {
    res.status = Fail(c, t.error(), "setattr");
    return Reply<SETATTR3res, zdr_SETATTR3res>(c, res);
  }
  Filesystem& fs = *t->fs;
  // These attributes serve three uses: the pre-op wcc, the ctime guard, and the uid, gid and time
  // values kept for fields the client leaves unset.
  auto before = InfoOf(*t);
  if (!before) {
    res.status = Fail(c, before.error(), "setattr");
    return Reply<SETATTR3res, zdr_SETATTR3res>(c, res);
  }
  wcc.before = PreOp(*before);
  const sattr3& s = a->new_attributes;
  fattr3 now_attrs = ToFattr(*before, opts_.fsid);
  // A guarded SETATTR goes ahead only if the client's ctime matches the current one to the
  // nanosecond; otherwise NOT_SYNC is returned and nothing is changed.
  if (a->guard.check && (a->guard.sattrguard3_u.obj_ctime.seconds != now_attrs.ctime.seconds ||
                         a->guard.sattrguard3_u.obj_ctime.nseconds != now_attrs.ctime.nseconds)) {
    res.status = Set(c, NfsStatus::kNotSync);
    wcc.after = PostOp(fs, t->path);
    return Reply<SETATTR3res, zdr_SETATTR3res>(c, res);
  }

  // The steps run in the order size, mode, owner, times, and each runs only while st is still
  // good; a failure stops the rest but leaves the earlier changes in place.
  base::Status st;
  if (s.size.set_it) {
    if (opts_.debug) c.detail += " size=" + std::to_string(s.size.set_size3_u.size);
    if (before->IsDir()) {
      st = base::Fail("cannot set the size of a folder", base::ErrorKind::kInvalid);
    } else {
      st = SetSize(fs, t->path, s.size.set_size3_u.size);
    }
  }
  if (st && s.mode.set_it) {
    // The mask keeps the permission, setuid, setgid and sticky bits, so a client mode of 0100644
    // becomes 0644.
    if (opts_.debug) c.detail += " mode=" + std::to_string(s.mode.set_mode3_u.mode & 07777);
    st = fs.Chmod(t->path, s.mode.set_mode3_u.mode & 07777);
  }
  if (st && (s.uid.set_it || s.gid.set_it)) {
    // Chown always takes both ids, so an id the client did not set is passed as its current value.
    st = fs.Chown(t->path, s.uid.set_it ? s.uid.set_uid3_u.uid : before->uid,
                  s.gid.set_it ? s.gid.set_gid3_u.gid : before->gid);
  }
  if (st && (s.atime.set_it != DONT_CHANGE || s.mtime.set_it != DONT_CHANGE)) {
    Time now = std::chrono::system_clock::now();
    // Chtimes sets both times at once, so each starts from its current value, and a zero atime
    // (Time{}) falls back to mtime. Example: only mtime SET_TO_SERVER_TIME keeps atime and sets
    // mtime to now.
    Time at = before->atime == Time{} ? before->mtime : before->atime;
    Time mt = before->mtime;
    if (s.atime.set_it == SET_TO_SERVER_TIME) at = now;
    if (s.atime.set_it == SET_TO_CLIENT_TIME) at = FromNfsTime(s.atime.set_atime_u.atime);
    if (s.mtime.set_it == SET_TO_SERVER_TIME) mt = now;
    if (s.mtime.set_it == SET_TO_CLIENT_TIME) mt = FromNfsTime(s.mtime.set_mtime_u.mtime);
    st = fs.Chtimes(t->path, at, mt);
  }
  if (!st) res.status = Fail(c, st.error(), "setattr");
  // Post-op attributes go out on success and on failure alike, read after whichever steps did run.
  wcc.after = PostOp(fs, t->path);
  return Reply<SETATTR3res, zdr_SETATTR3res>(c, res);
}

bool Dispatcher::Lookup(Call& c) {
  Args<LookupArgs, DecodeLookup> a(c.args);
  if (!a) return false;
  LOOKUP3res res{};
  auto dir = Resolve(a->what.dir, c);
  if (!dir) {
    res.status = Fail(c, dir.error(), "lookup");
    return Reply<LOOKUP3res, zdr_LOOKUP3res>(c, res);
  }
  if (opts_.debug) c.detail += " name=" + std::string(a->what.name);
  Filesystem& fs = *dir->fs;
  auto dir_info = InfoOf(*dir);
  if (!dir_info) {
    res.status = Fail(c, dir_info.error(), "lookup");
    return Reply<LOOKUP3res, zdr_LOOKUP3res>(c, res);
  }
  // The folder's attributes are put in resfail first so that every later failure reply carries
  // them; the success path copies them into resok as well.
  post_op_attr dir_attrs{};
  dir_attrs.attributes_follow = 1;
  dir_attrs.post_op_attr_u.attributes = ToFattr(*dir_info, opts_.fsid);
  res.LOOKUP3res_u.resfail.dir_attributes = dir_attrs;
  if (!dir_info->IsDir()) {
    res.status = Set(c, NfsStatus::kNotDir);
    return Reply<LOOKUP3res, zdr_LOOKUP3res>(c, res);
  }

  const std::string_view name = a->what.name;
  Target target;
  // "." answers the folder itself. ".." drops the last path element, and at the root, where elems
  // is empty, it stays the root.
  if (name == ".") {
    target = *dir;
  } else if (name == "..") {
    target = *dir;
    if (!target.elems.empty()) target.elems.pop_back();
    target.path = fs.Join(target.elems);
    // The cached info describes the folder, so it is cleared before InfoOf is asked about the
    // parent.
    target.info.reset();
  } else if (auto child = Child(*dir, name); !child) {
    res.status = Fail(c, child.error(), "lookup");
    return Reply<LOOKUP3res, zdr_LOOKUP3res>(c, res);
  } else {
    target = std::move(*child);
  }
  auto fi = InfoOf(target);
  if (!fi) {
    res.status = Fail(c, fi.error(), "lookup");
    return Reply<LOOKUP3res, zdr_LOOKUP3res>(c, res);
  }
  // A name that yields no handle is answered NOENT rather than with an empty file handle.
  Handle h = handler_->HandleOf(fs, target.elems, *fi);
  if (h.empty()) {
    res.status = Set(c, NfsStatus::kNoEnt);
    return Reply<LOOKUP3res, zdr_LOOKUP3res>(c, res);
  }
  auto& ok = res.LOOKUP3res_u.resok;
  ok.object = FhOf(h);
  ok.obj_attributes.attributes_follow = 1;
  ok.obj_attributes.post_op_attr_u.attributes = ToFattr(*fi, opts_.fsid);
  ok.dir_attributes = dir_attrs;
  return Reply<LOOKUP3res, zdr_LOOKUP3res>(c, res);
}

bool Dispatcher::Access(Call& c) {
  Args<AccessArgs, DecodeAccess> a(c.args);
  if (!a) return false;
  ACCESS3res res{};
  auto t = Resolve(a->object, c);
  if (!t) {
    res.status = Fail(c, t.error(), "access");
    return Reply<ACCESS3res, zdr_ACCESS3res>(c, res);
  }
  auto fi = InfoOf(*t);
  if (!fi) {
    res.status = Fail(c, fi.error(), "access");
    return Reply<ACCESS3res, zdr_ACCESS3res>(c, res);
  }
  // Every file belongs to the one user the server runs for, so the owner's
  // bits decide. Deleting is about entries of a folder, so only a writable
  // folder grants it.
  uint32_t allowed = 0;
  // Example: a file with mode 0644 asked for READ | MODIFY | EXECUTE is granted READ | MODIFY; a
  // folder with 0755 allows READ, MODIFY, EXTEND, DELETE and LOOKUP.
  if (fi->mode & 0400) allowed |= ACCESS3_READ;
  if (fi->mode & 0200) allowed |= ACCESS3_MODIFY | ACCESS3_EXTEND | (fi->IsDir() ? ACCESS3_DELETE : 0);
  if (fi->mode & 0100) allowed |= fi->IsDir() ? ACCESS3_LOOKUP : ACCESS3_EXECUTE;
  auto& ok = res.ACCESS3res_u.resok;
  ok.obj_attributes.attributes_follow = 1;
  ok.obj_attributes.post_op_attr_u.attributes = ToFattr(*fi, opts_.fsid);
  // The AND means only the bits the client asked about come back.
  ok.access = a->access & allowed;
  if (opts_.debug) {
    c.detail += " asked=" + std::to_string(a->access) + " granted=" + std::to_string(ok.access);
  }
  return Reply<ACCESS3res, zdr_ACCESS3res>(c, res);
}

bool Dispatcher::Read(Call& c) {
  Args<ReadArgs, DecodeRead> a(c.args);
  if (!a) return false;
  READ3res res{};
  if (opts_.debug) {
    c.detail += " off=" + std::to_string(a->offset) + " count=" + std::to_string(a->count);
  }
  auto t = Resolve(a->file, c);
  if (!t) {
    res.status = Fail(c, t.error(), "read");
    return Reply<READ3res, zdr_READ3res>(c, res);
  }
  Filesystem& fs = *t->fs;
  auto fi = InfoOf(*t);
  if (!fi) {
    res.status = Fail(c, fi.error(), "read");
    return Reply<READ3res, zdr_READ3res>(c, res);
  }
  // Attributes set through resfail also fill the success reply; the failure path further down
  // reads them back through resok.
  res.READ3res_u.resfail.file_attributes.attributes_follow = 1;
  res.READ3res_u.resfail.file_attributes.post_op_attr_u.attributes = ToFattr(*fi, opts_.fsid);
  if (fi->IsDir()) {
    res.status = Set(c, NfsStatus::kIsDir);
    return Reply<READ3res, zdr_READ3res>(c, res);
  }
  // A count above kMaxTransfer is cut to it, so the reply may carry fewer bytes than were asked
  // for.
  uint32_t count = std::min<uint32_t>(a->count, kMaxTransfer);
  auto f = fs.Open(t->path);
  if (!f) {
    res.status = Fail(c, f.error(), "read");
    return Reply<READ3res, zdr_READ3res>(c, res);
  }
  // The data goes last in the reply: the reply is encoded with none, and
  // the file is read straight in behind it (a megabyte copied less per
  // READ), then the count, the end-of-file flag and the length are set.
  std::vector<char>& out = *c.out;
  const size_t start = out.size();
  // With status OK and zero-length data, the encoded reply ends in three 4-byte words: count, eof
  // flag and data length. These sit at data_at - 12, - 8 and - 4 and are patched below.
  Reply<READ3res, zdr_READ3res>(c, res);
  const size_t data_at = out.size();
  // Leaves room for count bytes plus up to 3 padding bytes, since XDR rounds opaque data up to a
  // multiple of 4.
  out.resize(data_at + count + 3);
  auto n = (*f)->ReadAt(std::span<char>(out.data() + data_at, count), static_cast<int64_t>(a->offset));
  (void)(*f)->Close();  // nothing was written; a failed close loses nothing
  // If the read or the encode above failed, the partial reply is cut back to start and a failure
  // reply is encoded instead. encode_failed is cleared so that second encode is not taken as
  // failed too; SERVERFAULT covers the case where the read itself worked.
  if (!n || c.encode_failed) {
    out.resize(start);
    c.encode_failed = false;
    READ3res fail{};
    fail.READ3res_u.resfail.file_attributes = res.READ3res_u.resok.file_attributes;
    fail.status = n ? NFS3ERR_SERVERFAULT : Fail(c, n.error(), "read");
    return Reply<READ3res, zdr_READ3res>(c, fail);
  }
  // Example: size 100, offset 90 and count 32 read 10 bytes, and 10 < 32 sets eof; a negative size
  // counts as 0.
  bool eof = *n < count || a->offset + *n >= static_cast<uint64_t>(std::max<int64_t>(fi->size, 0));
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(data_at - 12, static_cast<uint32_t>(*n));
  put(data_at - 8, eof ? 1 : 0);
  put(data_at - 4, static_cast<uint32_t>(*n));
  // Example: 5 bytes read give padded 8, so bytes 5 to 7 after data_at are zeroed and the buffer
  // is cut to data_at + 8.
  size_t padded = (*n + 3) & ~size_t{3};
  std::fill(out.begin() + static_cast<ptrdiff_t>(data_at + *n), out.begin() + static_cast<ptrdiff_t>(data_at + padded), 0);
  out.resize(data_at + padded);
  return true;
}

bool Dispatcher::Write(Call& c) {
  Args<WriteArgs, DecodeWrite> a(c.args);
  if (!a) return false;
  WRITE3res res{};
  if (opts_.debug) {
    c.detail += " off=" + std::to_string(a->offset) + " count=" + std::to_string(a->count);
  }
  auto t = Resolve(a->file, c);
  if (!t) {
    res.status = Fail(c, t.error(), "write");
    return Reply<WRITE3res, zdr_WRITE3res>(c, res);
  }
  Filesystem& fs = *t->fs;
  // There is no O_CREAT, so WRITE only changes a file that already exists.
  auto f = fs.OpenFile(t->path, O_RDWR, 0);
  if (!f) {
    res.status = Fail(c, f.error(), "write");
    res.WRITE3res_u.resfail.file_wcc.after = PostOp(fs, t->path);
    return Reply<WRITE3res, zdr_WRITE3res>(c, res);
  }
  // n carries a seek failure, a write failure or the byte count, so one check below covers all
  // three.
  base::Result<size_t> n = 0;
  auto pos = (*f)->Seek(static_cast<int64_t>(a->offset), SEEK_SET);
  if (!pos) {
    n = base::Fail(pos.error());
  } else {
    n = (*f)->Write(a->data);
  }
  // The close is where the write is recorded, so its failure is the
  // write's failure.
  auto closed = (*f)->Close();
  // A close failure only replaces a successful result; an earlier seek or write error is kept.
  if (n && !closed) n = base::Fail(closed.error());
  if (!n) {
    res.status = Fail(c, n.error(), "write");
    res.WRITE3res_u.resfail.file_wcc.after = PostOp(fs, t->path);
    return Reply<WRITE3res, zdr_WRITE3res>(c, res);
  }
  auto& ok = res.WRITE3res_u.resok;
  ok.file_wcc.after = PostOp(fs, t->path);
  // count is what Write reported, which may be less than the data sent.
  ok.count = static_cast<count3>(*n);
  // The data has reached the filesystem (and so the operating system)
  // before the reply, so the client need not keep it for a COMMIT.
  ok.committed = FILE_SYNC;
  // The same write_verf_ goes out with every WRITE and COMMIT, so a client sees no change of
  // verifier between them.
  std::memcpy(ok.verf, write_verf_, sizeof ok.verf);
  return Reply<WRITE3res, zdr_WRITE3res>(c, res);
}

bool Dispatcher::Create(Call& c) {
  Args<CreateArgs, DecodeCreate> a(c.args);
  if (!a) return false;
  CREATE3res res{};
  auto dir = ResolveDir(a->where.dir, c);
  if (!dir) {
    res.status = Fail(c, dir.error(), "create");
    return Reply<CREATE3res, zdr_CREATE3res>(c, res);
  }
  Filesystem& fs = *dir->fs;
  auto& dir_wcc = res.CREATE3res_u.resok.dir_wcc;  // same place in resfail
  dir_wcc.before = PreOp(*dir->info);
  auto child = Child(*dir, a->where.name);
  if (!child) {
    res.status = Fail(c, child.error(), "create");
    dir_wcc.after = PostOp(fs, dir->path);
    return Reply<CREATE3res, zdr_CREATE3res>(c, res);
  }
  if (opts_.debug) c.detail += " name=" + child->elems.back() + " how=" + std::to_string(a->how.mode);

  const createmode3 how = a->how.mode;
  // EXCLUSIVE carries a verifier in place of attributes, so attrs is null and the mode falls back
  // to 0644, as it does when the client sets no mode.
  const sattr3* attrs = how == EXCLUSIVE ? nullptr : &a->how.createhow3_u.obj_attributes;
  uint32_t perm = attrs && attrs->mode.set_it ? (attrs->mode.set_mode3_u.mode & 07777) : 0644;
  // A new name is the common case: try to make it first, and look at what
  // is there only when the name is taken. An exclusive open settles a race
  // with another create of the same name in the filesystem.
  base::Status st;
  bool made = false;
  // An unchecked create is answered the same when sent again.
  const std::string key = how == UNCHECKED ? std::string() : DoneKey(c, how == EXCLUSIVE);
  // EXCLUSIVE is keyed by its arguments alone, which hold the verifier, so a resend with a new xid
  // still matches. GUARDED is keyed by procedure, xid, host and arguments.
  base::AnsweringCall answering(key);
  // O_EXCL makes the open fail with kExists when the name is taken, which leads to the branches
  // below.
  auto f = fs.OpenFile(child->path, O_RDWR | O_CREAT | O_EXCL, perm);
  if (f) {
    made = true;
    base::Status sized;
    // A size of 0 needs no Truncate, since the file was just made empty.
    if (attrs && attrs->size.set_it && attrs->size.set_size3_u.size > 0) {
      sized = (*f)->Truncate(static_cast<int64_t>(attrs->size.set_size3_u.size));
    }
    st = (*f)->Close();
    // A size error is reported ahead of a close error.
    if (!sized) st = sized;
  } else if (f.error().kind() != base::ErrorKind::kExists) {
    st = base::Fail(f.error());
  } else if (auto existing = fs.Lstat(child->path); !existing) {
    st = base::Fail(existing.error());
  } else if (how != UNCHECKED && !existing->IsDir() &&
             ((how == EXCLUSIVE && SeenExclusive(child->path, a->how.createhow3_u.verf)) || CarriedOut(key))) {
    // A retransmission of a create that already succeeded.
  } else if (how != UNCHECKED || existing->IsDir()) {
    // A taken name counts as success only for a non-folder with a recognised resend: an EXCLUSIVE
    // create whose path and verifier are remembered, or a key CarriedOut knows. Every other case
    // except an UNCHECKED file ends here as EXIST.
    st = base::Fail("file exists", base::ErrorKind::kExists);
  } else if (attrs->size.set_it) {
    // An UNCHECKED create of an existing file keeps its contents unless a size was given; size 0
    // empties it.
    st = SetSize(fs, child->path, attrs->size.set_size3_u.size);
  }
  // The verifier and client times are applied only to a file this call made, never to one that
  // already existed.
  if (made && st) {
    if (how == EXCLUSIVE) RememberExclusive(child->path, a->how.createhow3_u.verf);
    // Only a client-supplied time triggers Chtimes, and the other time is then set to now. For
    // example, mtime SET_TO_CLIENT_TIME with atime DONT_CHANGE sets atime to the server's clock.
    if (attrs && (attrs->mtime.set_it == SET_TO_CLIENT_TIME || attrs->atime.set_it == SET_TO_CLIENT_TIME)) {
      Time now = std::chrono::system_clock::now();
      Time at = attrs->atime.set_it == SET_TO_CLIENT_TIME ? FromNfsTime(attrs->atime.set_atime_u.atime) : now;
      Time mt = attrs->mtime.set_it == SET_TO_CLIENT_TIME ? FromNfsTime(attrs->mtime.set_mtime_u.mtime) : now;
      st = fs.Chtimes(child->path, at, mt);
    }
  }
  if (!st) {
    res.status = Fail(c, st.error(), "create");
    dir_wcc.after = PostOp(fs, dir->path);
    return Reply<CREATE3res, zdr_CREATE3res>(c, res);
  }
  auto& ok = res.CREATE3res_u.resok;
  Handle h;
  // If the new file cannot be read back, the reply still says OK but carries no handle and no
  // attributes.
  if (auto fi = fs.Lstat(child->path)) {
    h = handler_->HandleOf(fs, child->elems, *fi);
    ok.obj_attributes.attributes_follow = 1;
    ok.obj_attributes.post_op_attr_u.attributes = ToFattr(*fi, opts_.fsid);
  }
  ok.obj = PostOpFh(h);
  ok.dir_wcc.after = PostOp(fs, dir->path);
  return Reply<CREATE3res, zdr_CREATE3res>(c, res);
}

bool Dispatcher::Mkdir(Call& c) {
  Args<MkdirArgs, DecodeMkdir> a(c.args);
  if (!a) return false;
  MKDIR3res res{};
  auto dir = ResolveDir(a->where.dir, c);
  if (!dir) {
    res.status = Fail(c, dir.error(), "mkdir");
    return Reply<MKDIR3res, zdr_MKDIR3res>(c, res);
  }
  Filesystem& fs = *dir->fs;
  auto& dir_wcc = res.MKDIR3res_u.resok.dir_wcc;
  dir_wcc.before = PreOp(*dir->info);
  auto child = Child(*dir, a->where.name);
  base::Status st;
  if (!child) {
    st = base::Fail(child.error());
  } else {
    if (opts_.debug) c.detail += " name=" + child->elems.back();
    // Keyed by procedure, xid, host and arguments, so only a resend of this same call can pass
    // through CarriedOut.
    const std::string key = DoneKey(c, false);
    base::AnsweringCall answering(key);
    auto existing = fs.Lstat(child->path);
    // An existing folder counts as success only for a resend; anything else at the name, folder or
    // not, is EXIST.
    if (existing && existing->IsDir() && CarriedOut(key)) {
      // Sent again: the folder is the one its first attempt made.
    } else if (existing) {
      st = base::Fail("file exists", base::ErrorKind::kExists);
    } else {
      // The mode defaults to 0755 when the client sets none and is masked to the low 12 bits, as
      // in SETATTR.
      uint32_t perm = a->attributes.mode.set_it ? (a->attributes.mode.set_mode3_u.mode & 07777) : 0755;
      st = fs.MkdirAll(child->path, perm);
    }
  }
  if (!st) {
    res.status = Fail(c, st.error(), "mkdir");
    dir_wcc.after = PostOp(fs, dir->path);
    return Reply<MKDIR3res, zdr_MKDIR3res>(c, res);
  }
  auto& ok = res.MKDIR3res_u.resok;
  Handle h;
  if (auto fi = fs.Lstat(child->path)) {
    h = handler_->HandleOf(fs, child->elems, *fi);
    ok.obj_attributes.attributes_follow = 1;
    ok.obj_attributes.post_op_attr_u.attributes = ToFattr(*fi, opts_.fsid);
  }
  ok.obj = PostOpFh(h);
  ok.dir_wcc.after = PostOp(fs, dir->path);
  return Reply<MKDIR3res, zdr_MKDIR3res>(c, res);
}

// REMOVE and RMDIR differ only in which kind of object they accept.
static base::Status RemoveChecked(Filesystem& fs, Handler& handler, const Dispatcher::Target& child,
                                  bool want_dir) {
  auto fi = fs.Lstat(child.path);
  if (!fi) return base::Fail(fi.error());
  if (fi->IsDir() && !want_dir) return base::Fail("is a folder", base::ErrorKind::kIsDir);
  if (!fi->IsDir() && want_dir) return base::Fail("not a folder", base::ErrorKind::kNotDir);
  // The handle is taken while the object still exists, since after Remove there is nothing left to
  // derive it from. It is invalidated only once the removal has succeeded, and a failure to
  // invalidate is ignored.
  Handle h = handler.HandleOf(fs, child.elems, *fi);
  if (auto st = fs.Remove(child.path); !st) return st;
  if (!h.empty()) (void)handler.InvalidateHandle(fs, h);
  return {};
}

bool Dispatcher::Remove(Call& c) {
  Args<RemoveArgs, DecodeRemove> a(c.args);
  if (!a) return false;
  REMOVE3res res{};
  auto dir = ResolveDir(a->object.dir, c);
  if (!dir) {
    res.status = Fail(c, dir.error(), "remove");
    return Reply<REMOVE3res, zdr_REMOVE3res>(c, res);
  }
  auto child = Child(*dir, a->object.name);
  const std::string key = DoneKey(c, false);
  base::AnsweringCall answering(key);
  base::Status st = child ? RemoveChecked(*dir->fs, *handler_, *child, false)
                          : base::Status(base::Fail(child.error()));
  // NOENT for a call key that CarriedOut recognises means the first attempt already removed the
  // object, so the resend is answered as success.
  if (!st && StatusFromError(st.error()) == NfsStatus::kNoEnt && CarriedOut(key)) st = {};
  if (opts_.debug && child) c.detail += " name=" + child->elems.back();
  if (!st) res.status = Fail(c, st.error(), "remove");
  // before comes from dir->info as ResolveDir returned it, after from a fresh read once the
  // removal is done.
  res.REMOVE3res_u.resok.dir_wcc.before = PreOp(*dir->info);
  res.REMOVE3res_u.resok.dir_wcc.after = PostOp(*dir->fs, dir->path);
  return Reply<REMOVE3res, zdr_REMOVE3res>(c, res);
}

bool Dispatcher::Rmdir(Call& c) {
  Args<RemoveArgs, DecodeRemove> a(c.args);
  if (!a) return false;
  RMDIR3res res{};
  auto dir = ResolveDir(a->object.dir, c);
  if (!dir) {
    res.status = Fail(c, dir.error(), "rmdir");
    return Reply<RMDIR3res, zdr_RMDIR3res>(c, res);
  }
  base::Status st;
  const std::string_view name = a->object.name;
  // ".." is always refused as not empty, without looking at the parent.
  if (name == "..") {
    st = base::Fail("folder not empty", base::ErrorKind::kNotEmpty);
  } else if (auto child = Child(*dir, name); !child) {
    st = base::Fail(child.error());
  } else {
    if (opts_.debug) c.detail += " name=" + child->elems.back();
    const std::string key = DoneKey(c, false);
    base::AnsweringCall answering(key);
    st = RemoveChecked(*dir->fs, *handler_, *child, true);
    if (!st && StatusFromError(st.error()) == NfsStatus::kNoEnt && CarriedOut(key)) st = {};
  }
  if (!st) res.status = Fail(c, st.error(), "rmdir");
  res.RMDIR3res_u.resok.dir_wcc.before = PreOp(*dir->info);
  res.RMDIR3res_u.resok.dir_wcc.after = PostOp(*dir->fs, dir->path);
  return Reply<RMDIR3res, zdr_RMDIR3res>(c, res);
}

bool Dispatcher::Rename(Call& c) {
  Args<RenameArgs, DecodeRename> a(c.args);
  if (!a) return false;
  RENAME3res res{};
  auto from_dir = ResolveDir(a->from.dir, c);
  auto to_dir = ResolveDir(a->to.dir, c);
  if (!from_dir || !to_dir) {
    res.status = Fail(c, !from_dir ? from_dir.error() : to_dir.error(), "rename");
    return Reply<RENAME3res, zdr_RENAME3res>(c, res);
  }
  Filesystem& fs = *from_dir->fs;
  base::Status st;
  auto from = Child(*from_dir, a->from.name);
  auto to = Child(*to_dir, a->to.name);
  if (!from || !to) {
    st = base::Fail(!from ? from.error() : to.error());
  } else if (from_dir->fs != to_dir->fs) {
    // A move between two filesystems is refused, with EXDEV attached to the error.
    st = base::Fail(base::Error("rename across filesystems", base::ErrorKind::kOther, EXDEV));
  } else if (opts_.debug) {
    c.detail += " " + from->path + " -> " + to->path;
  }
  // Renaming a name to itself changes nothing, so only the source's existence is checked. If Child
  // failed, st is already bad and both branches are skipped.
  if (st && from->path == to->path) {
    if (auto src = fs.Lstat(from->path); !src) st = base::Fail(src.error());
  } else if (st) {
    // The trailing "/" keeps siblings apart: a move from /a to /a/b is refused, but one from /a to
    // /ab is not.
    if (to->path.starts_with(from->path + "/")) {
      // Moving a folder into its own subtree would cut it off from the tree.
      st = base::Fail("cannot move a folder into itself", base::ErrorKind::kInvalid);
    } else if (const std::string key = DoneKey(c, false); auto src = fs.Lstat(from->path)) {
      Handle replaced;
      // A destination that will be overwritten has its handle taken before the rename, and that
      // handle is invalidated only if the rename succeeds.
      if (auto dst = fs.Lstat(to->path)) replaced = handler_->HandleOf(fs, to->elems, *dst);
      base::AnsweringCall answering(key);
      st = fs.Rename(from->path, to->path);
      if (st && !replaced.empty()) (void)handler_->InvalidateHandle(fs, replaced);
    } else if (StatusFromError(src.error()) == NfsStatus::kNoEnt && CarriedOut(key)) {
      // Sent again: its first attempt moved the source away.
    } else {
      // Any other failure to read the source, including NOENT for a call not seen before, is
      // reported.
      st = base::Fail(src.error());
    }
  }
  if (!st) res.status = Fail(c, st.error(), "rename");
  // The before attributes come from the folder infos held since resolution, so they describe both
  // folders as they were before the rename.
  res.RENAME3res_u.resok.fromdir_wcc.before = PreOp(*from_dir->info);
  res.RENAME3res_u.resok.todir_wcc.before = PreOp(*to_dir->info);
  res.RENAME3res_u.resok.fromdir_wcc.after = PostOp(fs, from_dir->path);
  res.RENAME3res_u.resok.todir_wcc.after = PostOp(*to_dir->fs, to_dir->path);
  return Reply<RENAME3res, zdr_RENAME3res>(c, res);
}

// The drive has no symbolic links, hard links or special files.
bool Dispatcher::Readlink(Call& c) {
  // Answered without decoding the arguments; the status is NOTSUPP.
  READLINK3res res{};
  res.status = Set(c, NfsStatus::kNotSupported);
  return Reply<READLINK3res, zdr_READLINK3res>(c, res);
}

bool Dispatcher::Symlink(Call& c) {
  SYMLINK3res res{};
  res.status = Set(c, NfsStatus::kNotSupported);
  return Reply<SYMLINK3res, zdr_SYMLINK3res>(c, res);
}

bool Dispatcher::Mknod(Call& c) {
  MKNOD3res res{};
  res.status = Set(c, NfsStatus::kNotSupported);
  return Reply<MKNOD3res, zdr_MKNOD3res>(c, res);
}

bool Dispatcher::Link(Call& c) {
  LINK3res res{};
  res.status = Set(c, NfsStatus::kNotSupported);
  return Reply<LINK3res, zdr_LINK3res>(c, res);
}

// COMMIT does nothing to the file, since every WRITE is already answered FILE_SYNC; it returns
// only the write verifier and the file's post-op attributes.
bool Dispatcher::Commit(Call& c) {
  Args<ReadArgs, DecodeRead> a(c.args);
  if (!a) return false;
  COMMIT3res res{};
  auto t = Resolve(a->file, c);
  if (!t) {
    res.status = Fail(c, t.error(), "commit");
    return Reply<COMMIT3res, zdr_COMMIT3res>(c, res);
  }
  auto& ok = res.COMMIT3res_u.resok;
  ok.file_wcc.after = PostOp(*t->fs, t->path);
  std::memcpy(ok.verf, write_verf_, sizeof ok.verf);
  return Reply<COMMIT3res, zdr_COMMIT3res>(c, res);
}

// Each byte of the raw arguments is appended as two lowercase hex digits, so byte 0x3a gives "3a"
// and identical arguments give identical keys. The verifier form leaves out procedure, xid and
// host.
std::string Dispatcher::DoneKey(const Call& c, bool by_verifier) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  if (by_verifier) {
    key = "create-verf ";
  } else {
    // The sender's address without its port: a client sends a lost call
    // again on a new connection.
    std::string_view host = c.peer ? std::string_view(*c.peer) : std::string_view();
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    key = std::to_string(c.hdr.proc) + " " + std::to_string(c.hdr.xid) + " " + std::string(host) + " ";
  }
  // Reserves two characters for each argument byte up front.
  key.reserve(key.size() + 2 * c.args.size());
  for (char ch : c.args) {
    const auto b = static_cast<unsigned char>(ch);
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// A linear scan under mu_ over at most 256 entries; both the path and all 8 verifier bytes must
// match.
bool Dispatcher::SeenExclusive(const std::string& path, const char verf[8]) {
  std::lock_guard lock(mu_);
  for (const auto& [p, v] : exclusive_) {
    if (p == path && std::memcmp(v.data(), verf, 8) == 0) return true;
  }
  return false;
}

void Dispatcher::RememberExclusive(const std::string& path, const char verf[8]) {
  std::lock_guard lock(mu_);
  // The newest entry goes to the front and the oldest is dropped past 256, so a resend after 256
  // later exclusive creates is no longer recognised here.
  exclusive_.emplace_front(path, std::string(verf, 8));
  if (exclusive_.size() > 256) exclusive_.pop_back();
}

}  // namespace halvora::nfs3
