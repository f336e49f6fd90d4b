// Folder listings (READDIR, READDIRPLUS) and the file-system wide procedures
// (FSSTAT, FSINFO, PATHCONF). A listing is taken once at cookie 0 and kept
// under a cookie verifier while the client pages through it, so cookies are
// plain positions and a large folder is read from the filesystem once.
#include <algorithm>
#include <cstring>
#include <limits>

#include "nfs3/args.h"
#include "nfs3/dispatcher.h"
#include "nfs3/reply.h"
#include "nfs3/xdr_codec.h"

namespace halvora::nfs3 {

namespace {

// Caps the number of kept listings. After a fresh listing is added, at most this many remain.
constexpr size_t kMaxListings = 64;
// Entries held by all kept listings together: a few listings of a very large
// folder would otherwise hold hundreds of megabytes between calls.
constexpr size_t kMaxListedEntries = 100000;
// A listing unused for longer than this is dropped, but only when some call builds a fresh
// listing. Between such calls nothing expires.
constexpr auto kListingIdle = std::chrono::seconds(60);

// Rounds up to XDR's four-byte alignment. For example, a 5-byte name takes 8 bytes and a 9-byte
// name takes 12.
size_t Pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Bytes of the reply around the entries: status, folder attributes,
// verifier, the list's end marker and the eof flag.
constexpr size_t kListOverhead = 4 + (4 + 84) + 8 + 4 + 4;

}  // namespace

// A nonzero cookie with a verifier still held for the same folder returns that kept listing and
// refreshes its use time. Any other call reads the folder anew, stores the result under a fresh
// verifier and writes that verifier through *verifier. The caller then pages by index into the
// returned entries.
std::shared_ptr<const Dispatcher::Listing> Dispatcher::GetListing(Filesystem& fs,
                                                                  const std::string& dir,
                                                                  uint64_t cookie,
                                                                  uint64_t* verifier,
                                                                  base::Error* err) {
  auto now = std::chrono::steady_clock::now();
  if (cookie != 0) {
    std::lock_guard lock(mu_);
    auto it = listings_.find(*verifier);
    // The folder is compared too, so a verifier from one folder's listing never serves a listing
    // of another.
    if (it != listings_.end() && it->second->dir == dir) {
      it->second->used = now;
      return it->second;
    }
  }
  // A first page, or a verifier we no longer hold: list afresh. Continuing
  // from the client's cookie is the best guess when its listing expired.
  auto entries = fs.ReadDir(dir);
  if (!entries) {
    *err = entries.error();
    return nullptr;
  }
  auto listing = std::make_shared<Listing>(Listing{dir, std::move(*entries), now});
  std::lock_guard lock(mu_);
  for (auto it = listings_.begin(); it != listings_.end();) {
    if (now - it->second->used > kListingIdle) {
      it = listings_.erase(it);
    } else {
      ++it;
    }
  }
  size_t held = listing->entries.size();
  for (const auto& [v, l] : listings_) held += l->entries.size();
  // Eviction takes the least recently used listing first until both caps hold. A single folder
  // with more than kMaxListedEntries entries empties every other listing and is still kept, since
  // the loop stops once the map is empty.
  while (!listings_.empty() && (listings_.size() >= kMaxListings || held > kMaxListedEntries)) {
    auto oldest = std::min_element(listings_.begin(), listings_.end(), [](auto& a, auto& b) {
      return a.second->used < b.second->used;
    });
    held -= oldest->second->entries.size();
    listings_.erase(oldest);
  }
  *verifier = next_verifier_++;
  listings_[*verifier] = listing;
  return listing;
}

void Dispatcher::DropListing(uint64_t verifier) {
  std::lock_guard lock(mu_);
  listings_.erase(verifier);
}

bool Dispatcher::Readdir(Call& c) {
  Args<ReaddirArgs, DecodeReaddir> a(c.args);
  if (!a) return false;
  READDIR3res res{};
  auto t = Resolve(a->dir, c);
  if (!t) {
    res.status = Fail(c, t.error(), "readdir");
    return Reply<READDIR3res, zdr_READDIR3res>(c, res);
  }
  Filesystem& fs = *t->fs;
  post_op_attr dir_attrs = PostOp(fs, t->path);
  // The folder attributes are set on the failure arm so that the failure replies below carry them.
  // The success path sets them again on resok.
  res.READDIR3res_u.resfail.dir_attributes = dir_attrs;
  uint64_t verf = 0;
  std::memcpy(&verf, a->cookieverf, sizeof verf);
  base::Error err;
  auto listing = GetListing(fs, t->path, a->cookie, &verf, &err);
  if (!listing) {
    res.status = Fail(c, err, "readdir");
    return Reply<READDIR3res, zdr_READDIR3res>(c, res);
  }
  const auto& entries = listing->entries;
  // Each entry is costed as value-follows flag 4, fileid 8, name length 4, padded name and cookie
  // 8. For "notes.txt" that is 4+8+4+12+8 = 36 bytes.
  size_t budget = std::min<size_t>(a->count, kMaxTransfer);
  size_t used = kListOverhead;
  std::vector<entry3> out;
  // Cookies are positions: entry i gets cookie i+1, so the next call starts just after it. A
  // cookie at or past the end yields an empty list with eof set.
  for (size_t i = a->cookie; i < entries.size(); ++i) {
    size_t size = 4 + 8 + 4 + Pad4(entries[i].name.size()) + 8;
    if (used + size > budget) break;
    used += size;
    entry3 e{};
    e.fileid = entries[i].fileid;
    e.name = const_cast<char*>(entries[i].name.c_str());
    e.cookie = i + 1;
    out.push_back(e);
  }
  size_t next = a->cookie + out.size();
  // kTooSmall is returned only when entries remained but not even the first fit in the client's
  // count.
  if (out.empty() && a->cookie < entries.size()) {
    res.status = static_cast<nfsstat3>(c.status = NfsStatus::kTooSmall);
    return Reply<READDIR3res, zdr_READDIR3res>(c, res);
  }
  // Links are set only after all push_backs, because a reallocation would have moved the entries
  // under earlier pointers. Names point into the listing, which the shared_ptr keeps alive until
  // the reply is encoded.
  for (size_t i = 0; i + 1 < out.size(); ++i) out[i].nextentry = &out[i + 1];
  auto& ok = res.READDIR3res_u.resok;
  ok.dir_attributes = dir_attrs;
  std::memcpy(ok.cookieverf, &verf, sizeof ok.cookieverf);
  ok.reply.entries = out.empty() ? nullptr : out.data();
  ok.reply.eof = next >= entries.size();
  // Read to the end: nobody pages on, so the copy goes now, not a minute on.
  if (ok.reply.eof) DropListing(verf);
  if (opts_.debug) c.detail += " entries=" + std::to_string(out.size());
  return Reply<READDIR3res, zdr_READDIR3res>(c, res, used + 256);
}

bool Dispatcher::Readdirplus(Call& c) {
  Args<ReaddirArgs, DecodeReaddirplus> a(c.args);
  if (!a) return false;
  READDIRPLUS3res res{};
  auto t = Resolve(a->dir, c);
  if (!t) {
    res.status = Fail(c, t.error(), "readdirplus");
    return Reply<READDIRPLUS3res, zdr_READDIRPLUS3res>(c, res);
  }
  Filesystem& fs = *t->fs;
  post_op_attr dir_attrs = PostOp(fs, t->path);
  res.READDIRPLUS3res_u.resfail.dir_attributes = dir_attrs;
  uint64_t verf = 0;
  std::memcpy(&verf, a->cookieverf, sizeof verf);
  base::Error err;
  auto listing = GetListing(fs, t->path, a->cookie, &verf, &err);
  if (!listing) {
    res.status = Fail(c, err, "readdirplus");
    return Reply<READDIRPLUS3res, zdr_READDIRPLUS3res>(c, res);
  }
  const auto& entries = listing->entries;
  size_t budget = std::min<size_t>(a->maxcount, kMaxTransfer);
  // A dircount of 0 leaves maxcount as the only limit.
  size_t dir_budget = a->dircount == 0 ? budget : a->dircount;
  size_t used = kListOverhead;
  size_t dir_used = 0;
  std::vector<entryplus3> out;
  std::vector<Handle> handles;
  out.reserve(std::min<size_t>(entries.size(), 4096));
  handles.reserve(out.capacity());
  // The folder's path elements plus one slot that each entry overwrites. This gives HandleOf the
  // child's full path without rebuilding the vector.
  std::vector<std::string> elems = t->elems;
  elems.emplace_back();
  for (size_t i = a->cookie; i < entries.size(); ++i) {
    const FileInfo& fi = entries[i];
    elems.back() = fi.name;
    Handle h = handler_->HandleOf(fs, elems, fi);
    size_t name_size = 4 + Pad4(fi.name.size());
    // On top of the READDIR fields this adds attributes (flag 4 plus fattr3 84) and a handle flag
    // 4, plus the padded handle when there is one. For a 9-byte name and a 32-byte handle:
    // 4+8+16+8+88+4+36 = 164.
    size_t size = 4 + 8 + name_size + 8 + (4 + 84) + 4 + (h.empty() ? 0 : 4 + Pad4(h.size()));
    // dircount counts only fileid, name and cookie, so it is tracked apart from the full reply
    // size.
    size_t dir_size = 8 + name_size + 8;
    if (used + size > budget || dir_used + dir_size > dir_budget) break;
    used += size;
    dir_used += dir_size;
    handles.push_back(std::move(h));
    entryplus3 e{};
    e.fileid = fi.fileid;
    e.name = const_cast<char*>(fi.name.c_str());
    e.cookie = i + 1;
    e.name_attributes.attributes_follow = 1;
    e.name_attributes.post_op_attr_u.attributes = ToFattr(fi, opts_.fsid);
    out.push_back(e);
  }
  if (out.empty() && a->cookie < entries.size()) {
    res.status = static_cast<nfsstat3>(c.status = NfsStatus::kTooSmall);
    return Reply<READDIRPLUS3res, zdr_READDIRPLUS3res>(c, res);
  }
  // Pointers are taken only now: the vectors no longer move.
  for (size_t i = 0; i < out.size(); ++i) {
    Handle& h = handles[i];
    if (!h.empty()) {
      out[i].name_handle.handle_follows = 1;
      out[i].name_handle.post_op_fh3_u.handle.data.data_len = static_cast<u_int>(h.size());
      // data_val points into handles[i], which is not resized again and outlives the Reply call
      // below.
      out[i].name_handle.post_op_fh3_u.handle.data.data_val = reinterpret_cast<char*>(h.data());
    }
    if (i + 1 < out.size()) out[i].nextentry = &out[i + 1];
  }
  size_t next = a->cookie + out.size();
  auto& ok = res.READDIRPLUS3res_u.resok;
  ok.dir_attributes = dir_attrs;
  std::memcpy(ok.cookieverf, &verf, sizeof ok.cookieverf);
  ok.reply.entries = out.empty() ? nullptr : out.data();
  ok.reply.eof = next >= entries.size();
  // Read to the end: nobody pages on, so the copy goes now, not a minute on.
  if (ok.reply.eof) DropListing(verf);
  if (opts_.debug) c.detail += " entries=" + std::to_string(out.size());
  return Reply<READDIRPLUS3res, zdr_READDIRPLUS3res>(c, res, used + 256);
}

bool Dispatcher::Fsstat(Call& c) {
  Args<ObjectArgs, DecodeObject> a(c.args);
  if (!a) return false;
  FSSTAT3res res{};
  auto t = Resolve(a->object, c);
  if (!t) {
    res.status = Fail(c, t.error(), "fsstat");
    return Reply<FSSTAT3res, zdr_FSSTAT3res>(c, res);
  }
  auto st = handler_->FSStat(*t->fs);
  if (!st) {
    res.status = Fail(c, st.error(), "fsstat");
    return Reply<FSSTAT3res, zdr_FSSTAT3res>(c, res);
  }
  auto& ok = res.FSSTAT3res_u.resok;
  ok.obj_attributes = PostOp(*t->fs, t->path);
  ok.tbytes = st->total_bytes;
  ok.fbytes = st->free_bytes;
  ok.abytes = st->avail_bytes;
  ok.tfiles = st->total_files;
  ok.ffiles = st->free_files;
  ok.afiles = st->avail_files;
  // An invarsec of 0 tells the client that these figures may change at any moment.
  ok.invarsec = 0;
  return Reply<FSSTAT3res, zdr_FSSTAT3res>(c, res);
}

bool Dispatcher::Fsinfo(Call& c) {
  Args<ObjectArgs, DecodeObject> a(c.args);
  if (!a) return false;
  FSINFO3res res{};
  auto t = Resolve(a->object, c);
  if (!t) {
    res.status = Fail(c, t.error(), "fsinfo");
    return Reply<FSINFO3res, zdr_FSINFO3res>(c, res);
  }
  auto& ok = res.FSINFO3res_u.resok;
  ok.obj_attributes = PostOp(*t->fs, t->path);
  ok.rtmax = ok.rtpref = kMaxTransfer;
  ok.wtmax = ok.wtpref = kMaxTransfer;
  // Transfers are preferred in multiples of 4096. maxfilesize is the largest signed 64-bit offset,
  // and times are kept to the nanosecond.
  ok.rtmult = ok.wtmult = 4096;
  ok.dtpref = 64 * 1024;
  ok.maxfilesize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  ok.time_delta.seconds = 0;
  ok.time_delta.nseconds = 1;
  // No link or symlink property is advertised, only homogeneity and settable times.
  ok.properties = FSF3_HOMOGENEOUS | FSF3_CANSETTIME;
  return Reply<FSINFO3res, zdr_FSINFO3res>(c, res);
}

bool Dispatcher::Pathconf(Call& c) {
  Args<ObjectArgs, DecodeObject> a(c.args);
  if (!a) return false;
  PATHCONF3res res{};
  auto t = Resolve(a->object, c);
  if (!t) {
    res.status = Fail(c, t.error(), "pathconf");
    return Reply<PATHCONF3res, zdr_PATHCONF3res>(c, res);
  }
  auto& ok = res.PATHCONF3res_u.resok;
  ok.obj_attributes = PostOp(*t->fs, t->path);
  ok.linkmax = 1;
  // 255 matches the longest name that CheckName lets Child accept.
  ok.name_max = 255;
  ok.no_trunc = 1;
  ok.chown_restricted = 1;
  ok.case_insensitive = 0;
  ok.case_preserving = 1;
  return Reply<PATHCONF3res, zdr_PATHCONF3res>(c, res);
}

}  // namespace halvora::nfs3
