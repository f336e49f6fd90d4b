// The drive's 9-byte NFS file handles and the handler side of the adapter:
// mounts, capacity figures, and turning paths into handles and back.
#include "vfs/nfs_handles.h"


#include "vfs/junk.h"
#include "vfs/nfs_fs.h"

namespace halvora::vfs {

uint64_t JunkKey(std::string_view path) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a 64 offset basis
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;  // FNV-1a 64 prime
  }
  return h | (uint64_t{1} << 63);
}

std::vector<uint8_t> EncodeHandle(uint8_t kind, uint64_t value) {
  std::vector<uint8_t> h(kHandleSize);
  h[0] = kind;
  for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return h;
}

base::Result<DecodedHandle> DecodeHandle(std::span<const uint8_t> handle) {
  if (handle.size() != kHandleSize || (handle[0] != kHandleNode && handle[0] != kHandleJunk)) {
    return base::Fail("bad handle", base::ErrorKind::kBadHandle);
  }
  DecodedHandle d;
  d.kind = handle[0];
  for (int i = 0; i < 8; ++i) d.value = (d.value << 8) | handle[1 + i];
  return d;
}

std::vector<std::string> SplitDrivePath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// ---- the handler

nfs3::MountResult nfsFS::Mount(const nfs3::MountRequest&) {
  // Who may connect at all is the server's decision (loopback peers of this
  // user); every mount of a connection it accepted is served.
  return nfs3::MountResult{nfs3::MountStatus::kOk, shared_from_this(), {nfs3::kAuthNone}};
}

base::Result<nfs3::FsStats> nfsFS::FSStat(nfs3::Filesystem&) {
  // Unreadable figures are all zeros.
  macos::DiskUsageInfo disk = opts_.platform->disk_usage(fs_->Config()->CacheDir);
  uint64_t total = disk.TotalBytes;
  uint64_t free = disk.FreeBytes;
  // The drive holds what the Mac and the cloud hold together. The cached
  // figure never waits for the network.
  if (auto q = fs_->CachedQuota(); q && q->LimitBytes > 0) {
    total += static_cast<uint64_t>(q->LimitBytes);
    free += static_cast<uint64_t>(std::max<int64_t>(q->FreeBytes, 0));
  }
  if (total == 0) total = free = uint64_t{2} << 40;  // 2 TiB: a drive that says it is full frightens Finder
  nfs3::FsStats st;
  st.total_bytes = total;
  st.free_bytes = st.avail_bytes = free;
  st.total_files = st.free_files = st.avail_files = 2147483647;
  return st;
}

nfs3::Handle nfsFS::ToHandle(nfs3::Filesystem&, const std::vector<std::string>& elements) {
  std::string path = CleanDrivePath(Join(elements));
  if (IsMacOSJunk(path)) {
    // The companion lets the handle resolve later even if the junk file is
    // never created.
    (void)meta_.RememberPath(path);
    return EncodeHandle(kHandleJunk, JunkKey(path));
  }
  auto n = fs_->store().GetNodeByPath(path);
  if (!n) return {};
  return EncodeHandle(kHandleNode, static_cast<uint64_t>(n->Inode));
}

nfs3::Handle nfsFS::HandleOf(nfs3::Filesystem& fs, const std::vector<std::string>& elements,
                             const nfs3::FileInfo& fi) {
  // A node's attributes carry its inode, which is all its handle holds.
  // Junk keys have the top bit set and are never inodes.
  if (fi.fileid != 0 && (fi.fileid >> 63) == 0) return EncodeHandle(kHandleNode, fi.fileid);
  return ToHandle(fs, elements);
}

base::Result<nfs3::HandleTarget> nfsFS::FromHandle(std::span<const uint8_t> handle) {
  fs_->NoteDriveUse();
  auto h = DecodeHandle(handle);
  if (!h) return base::Fail(h.error());
  if (h->kind == kHandleNode) {
    auto n = fs_->store().GetNodeByInode(static_cast<int64_t>(h->value));
    if (!n) return base::Fail(base::Error("stale handle: " + n.error().message(), base::ErrorKind::kStale));
    nfs3::HandleTarget t{shared_from_this(), SplitDrivePath(n->Path), std::nullopt};
    // The node just read is what a stat of its path would give, except for
    // a junk-named node, whose path belongs to the side store.
    if (!IsMacOSJunk(n->Path)) t.info = nodeInfo(*n);
    return t;
  }
  auto p = meta_.PathOf(h->value);
  if (!p) return base::Fail(base::Error("stale handle: " + p.error().message(), base::ErrorKind::kStale));
  return nfs3::HandleTarget{shared_from_this(), SplitDrivePath(*p), std::nullopt};
}

base::Status nfsFS::InvalidateHandle(nfs3::Filesystem&, std::span<const uint8_t>) { return {}; }

int nfsFS::HandleLimit() const { return kHandleLimit; }

// A quick call resolves a handle, a name and a folder: one read
// transaction for all of them instead of one each.
std::shared_ptr<void> nfsFS::QuickCallScope() { return fs_->store().PinReads(); }

bool nfsFS::CallDone(std::string_view call) {
  auto done = fs_->store().CallDone(call);
  return done && *done;
}

}  // namespace halvora::vfs
