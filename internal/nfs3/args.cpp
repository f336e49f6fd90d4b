// Decoders for the procedure arguments (RFC 1813 sections 3.3 and 5.2),
// each a straight read of the structure in wire order.
#include "nfs3/args.h"

#include <cstring>

#include "nfs3/dispatcher.h"
#include "nfs3/xdr_reader.h"

namespace halvora::nfs3 {

namespace {

// A handle longer than the protocol allows is malformed, not merely
// unknown: nothing is decoded after it.
void ReadFh(XdrReader& r, nfs_fh3* fh) {
  // The handle is not copied: data_val points at the bytes of the input span, so it lives only as
  // long as the record does, and the const_cast is there only because nfs_fh3 holds a plain char
  // pointer.
  auto d = r.Opaque(NFS3_FHSIZE);
  fh->data.data_len = static_cast<u_int>(d.size());
  fh->data.data_val = const_cast<char*>(d.data());
}

void ReadDirOp(XdrReader& r, DirOpArgs* d) {
  // A directory operation is the folder's handle followed by the name, in that wire order.
  ReadFh(r, &d->dir);
  d->name = r.String(kMaxDecodedName);
}

void ReadTime(XdrReader& r, nfstime3* t) {
  t->seconds = r.U32();
  t->nseconds = r.U32();
}

void ReadSattr(XdrReader& r, sattr3* s) {
  // Each optional attribute is a boolean followed by its value only when the boolean is true. The
  // assignment inside the condition stores that flag, so a false flag leaves the value untouched.
  if ((s->mode.set_it = r.Bool())) s->mode.set_mode3_u.mode = r.U32();
  if ((s->uid.set_it = r.Bool())) s->uid.set_uid3_u.uid = r.U32();
  if ((s->gid.set_it = r.Bool())) s->gid.set_gid3_u.gid = r.U32();
  if ((s->size.set_it = r.Bool())) s->size.set_size3_u.size = r.U64();
  // The bound passed to Enum is SET_TO_CLIENT_TIME, the last value of time_how. Only that value is
  // followed by a time on the wire; DONT_CHANGE and SET_TO_SERVER_TIME carry none.
  s->atime.set_it = static_cast<time_how>(r.Enum(SET_TO_CLIENT_TIME));
  if (s->atime.set_it == SET_TO_CLIENT_TIME) ReadTime(r, &s->atime.set_atime_u.atime);
  s->mtime.set_it = static_cast<time_how>(r.Enum(SET_TO_CLIENT_TIME));
  if (s->mtime.set_it == SET_TO_CLIENT_TIME) ReadTime(r, &s->mtime.set_mtime_u.mtime);
}

}  // namespace

// No single read is checked here. The one r.ok() at the end decides whether the whole structure
// was read.
bool DecodeObject(std::span<const char> in, ObjectArgs* out) {
  XdrReader r(in);
  ReadFh(r, &out->object);
  return r.ok();
}

bool DecodeSetattr(std::span<const char> in, SetattrArgs* out) {
  XdrReader r(in);
  ReadFh(r, &out->object);
  ReadSattr(r, &out->new_attributes);
  // The guard's ctime is on the wire only when check is true.
  if ((out->guard.check = r.Bool())) ReadTime(r, &out->guard.sattrguard3_u.obj_ctime);
  return r.ok();
}

bool DecodeLookup(std::span<const char> in, LookupArgs* out) {
  XdrReader r(in);
  ReadDirOp(r, &out->what);
  return r.ok();
}

bool DecodeAccess(std::span<const char> in, AccessArgs* out) {
  XdrReader r(in);
  ReadFh(r, &out->object);
  out->access = r.U32();
  return r.ok();
}

bool DecodeRead(std::span<const char> in, ReadArgs* out) {
  XdrReader r(in);
  ReadFh(r, &out->file);
  out->offset = r.U64();
  out->count = r.U32();
  return r.ok();
}

// Reading order is handle, offset, count, stable, then the data. stable is bounded by FILE_SYNC,
// the last stable_how value.
bool DecodeWrite(std::span<const char> in, WriteArgs* out) {
  XdrReader r(in);
  ReadFh(r, &out->file);
  out->offset = r.U64();
  out->count = r.U32();
  out->stable = r.Enum(FILE_SYNC);
  out->data = r.Opaque(kMaxRecord);
  // The count says how much to write and the data carries it: a count the
  // data does not match is a malformed call, never a reason to write less,
  // more, or whatever lies beyond the data.
  return r.ok() && out->data.size() == out->count;
}

bool DecodeCreate(std::span<const char> in, CreateArgs* out) {
  XdrReader r(in);
  ReadDirOp(r, &out->where);
  // EXCLUSIVE is the last createmode3 value. It is followed by the create verifier, while
  // UNCHECKED and GUARDED are followed by a full sattr3.
  out->how.mode = static_cast<createmode3>(r.Enum(EXCLUSIVE));
  if (out->how.mode == EXCLUSIVE) {
    auto v = r.Fixed(NFS3_CREATEVERFSIZE);
    // The copy runs only when the reader is still good, so a record cut short before the verifier
    // never copies from a failed read.
    if (r.ok()) std::memcpy(out->how.createhow3_u.verf, v.data(), NFS3_CREATEVERFSIZE);
  } else {
    ReadSattr(r, &out->how.createhow3_u.obj_attributes);
  }
  return r.ok();
}

bool DecodeMkdir(std::span<const char> in, MkdirArgs* out) {
  XdrReader r(in);
  ReadDirOp(r, &out->where);
  ReadSattr(r, &out->attributes);
  return r.ok();
}

bool DecodeRemove(std::span<const char> in, RemoveArgs* out) {
  XdrReader r(in);
  ReadDirOp(r, &out->object);
  return r.ok();
}

bool DecodeRename(std::span<const char> in, RenameArgs* out) {
  XdrReader r(in);
  ReadDirOp(r, &out->from);
  ReadDirOp(r, &out->to);
  return r.ok();
}

namespace {
// READDIR and READDIRPLUS share this prefix of handle, cookie and cookie verifier. They differ
// only in the counts that follow it.
void ReadListStart(XdrReader& r, ReaddirArgs* out) {
  ReadFh(r, &out->dir);
  out->cookie = r.U64();
  auto v = r.Fixed(NFS3_COOKIEVERFSIZE);
  if (r.ok()) std::memcpy(out->cookieverf, v.data(), NFS3_COOKIEVERFSIZE);
}
}  // namespace

bool DecodeReaddir(std::span<const char> in, ReaddirArgs* out) {
  XdrReader r(in);
  ReadListStart(r, out);
  out->count = r.U32();
  return r.ok();
}

bool DecodeReaddirplus(std::span<const char> in, ReaddirArgs* out) {
  XdrReader r(in);
  ReadListStart(r, out);
  out->dircount = r.U32();
  out->maxcount = r.U32();
  return r.ok();
}

// MNT and UMNT carry only a path, bounded by kMaxMountPath.
bool DecodeMount(std::span<const char> in, MountArgs* out) {
  XdrReader r(in);
  out->dir = r.String(kMaxMountPath);
  return r.ok();
}

}  // namespace halvora::nfs3
