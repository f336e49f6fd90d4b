// The JSON forms of the store's records, as the dashboard API sends them.
// Keys follow each record's declaration order; the cloud fields of a node
// are left out when empty, and a deleted file's internal fields never leave
// the daemon.
#include "db/store.h"

namespace halvora::db {

using nlohmann::ordered_json;

// ordered_json keeps keys in insertion order, so the dump follows this sequence. The cloud, blob
// and origin fields are left out when empty, while state and pinned are always sent.
ordered_json ToJSON(const Node& n) {
  ordered_json j;
  j["inode"] = n.Inode;
  j["parent_id"] = n.ParentID;
  j["name"] = n.Name;
  j["path"] = n.Path;
  j["is_dir"] = n.IsDir;
  j["size"] = n.Size;
  j["mode"] = n.Mode;
  j["mtime"] = n.Mtime;
  j["atime"] = n.Atime;
  j["state"] = n.State;
  if (!n.GDriveID.empty()) j["gdrive_id"] = n.GDriveID;
  if (!n.MD5Hash.empty()) j["md5_hash"] = n.MD5Hash;
  if (!n.LocalBlob.empty()) j["local_blob"] = n.LocalBlob;
  j["pinned"] = n.Pinned;
  if (!n.OriginPath.empty()) j["origin_path"] = n.OriginPath;
  return j;
}

// The TotalVirtual field goes out under the key "total_virtual_bytes", not a name derived from the
// field.
ordered_json ToJSON(const StorageStats& s) {
  ordered_json j;
  j["total_files"] = s.TotalFiles;
  j["total_dirs"] = s.TotalDirs;
  j["dirty_files"] = s.DirtyFiles;
  j["synced_files"] = s.SyncedFiles;
  j["cloud_only_files"] = s.CloudOnlyFiles;
  j["local_cache_bytes"] = s.LocalCacheBytes;
  j["cloud_only_bytes"] = s.CloudOnlyBytes;
  j["total_virtual_bytes"] = s.TotalVirtual;
  j["saved_disk_bytes"] = s.SavedDiskBytes;
  j["pending_ops"] = s.PendingOps;
  return j;
}

// All 11 keys are always present, even when empty or zero, so clients can rely on the shape.
ordered_json ToJSON(const CloudOp& op) {
  ordered_json j;
  j["id"] = op.ID;
  j["op_type"] = op.OpType;
  j["inode"] = op.Inode;
  j["gdrive_id"] = op.GDriveID;
  j["src_path"] = op.SrcPath;
  j["dst_path"] = op.DstPath;
  j["parent_gdrive_id"] = op.ParentGDriveID;
  j["new_name"] = op.NewName;
  j["attempts"] = op.Attempts;
  j["last_error"] = op.LastError;
  j["created_at"] = op.CreatedAt;
  return j;
}

ordered_json ToJSON(const ActivityEntry& a) {
  ordered_json j;
  j["id"] = a.ID;
  j["event_type"] = a.EventType;
  j["path"] = a.Path;
  j["message"] = a.Message;
  j["bytes"] = a.Bytes;
  j["created_at"] = a.CreatedAt;
  return j;
}

// last_error is the only optional key. Without it the object has 10 keys.
ordered_json ToJSON(const DevCleanup& d) {
  ordered_json j;
  j["id"] = d.ID;
  j["path"] = d.Path;
  j["kind"] = d.Kind;
  j["name"] = d.Name;
  j["project"] = d.Project;
  j["project_path"] = d.ProjectPath;
  j["rel_path"] = d.RelPath;
  j["bytes"] = d.Bytes;
  j["cleaned_at"] = d.CleanedAt;
  j["restored_at"] = d.RestoredAt;
  if (!d.LastError.empty()) j["last_error"] = d.LastError;
  return j;
}

ordered_json ToJSON(const DiskSnapshot& d) {
  ordered_json j;
  j["day"] = d.Day;
  j["free_bytes"] = d.FreeBytes;
  j["total_bytes"] = d.TotalBytes;
  j["freed_total"] = d.FreedTotal;
  return j;
}

ordered_json ToJSON(const DayBytes& d) {
  ordered_json j;
  j["day"] = d.Day;
  j["bytes"] = d.Bytes;
  return j;
}

// Mode, cloud id, hash and blob path are not sent. in_cloud is the only sign of the cloud copy
// that leaves the daemon.
ordered_json ToJSON(const DeletedFile& d) {
  ordered_json j;
  j["id"] = d.ID;
  j["path"] = d.Path;
  j["name"] = d.Name;
  j["size"] = d.Size;
  j["mtime"] = d.Mtime;
  j["deleted_at"] = d.DeletedAt;
  j["in_cloud"] = d.InCloud;
  return j;
}

}  // namespace halvora::db
