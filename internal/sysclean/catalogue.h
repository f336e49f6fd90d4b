// The catalogue behind Scan and Clean: one spec per category, the lister
// every category reads its folders through, and the helpers of single
// categories. Shared by the package's own files and its tests.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "sysclean/sysclean.h"

namespace halvora::sysclean {

// A folder as an anchor that is trusted as it stands (the home folder, the
// system root, the resolved temporary folder) and a path below it whose
// every element must be a real folder on the anchor's side: a link or a
// mount anywhere below the anchor is never entered.
struct Place {
  std::string anchor;  // absolute; "" means the place does not exist here
  std::string rel;     // "" for the anchor itself
  // The anchor is a folder outside the home that the user's settings name
  // (an XDG variable, TMPDIR): reached through walk::OpenTrusted.
  bool named = false;

  std::string path() const;
  Place Sub(const std::string& name) const;
};

// ~/rel, or an empty place when the home folder is unknown.
Place HomePlace(const std::string& rel);
// rel under the disk tools' system root ("/" in production).
Place SystemPlace(const std::string& rel);

// The place opened as a folder, or -1 with *err set (ENOENT also when an
// element below the anchor is a link or not a folder).
int OpenPlace(const Place& p, int* err);

// Unix seconds: the ages of the temporary files and installers are measured
// against it. Replaced by tests.
extern std::function<int64_t()> unixNow;

// Mail's two download folders as places.
std::vector<Place> mailPlaces();

struct Found {
  std::vector<Item> items;
  std::string note;
  base::Status err;
};

// One entry as the keep test sees it.
struct Entry {
  std::string path;
  std::string name;
  struct stat st;
};
using Keep = std::function<bool(const Entry&)>;

// The direct entries of dir as items: links, entries on another file system
// and mount points are never listed; folders are sized on their own file
// system. A missing folder finds nothing; a folder that cannot be read gives
// its error (a permission error keeps its errno). With links set, a link is
// an item of its own size, never of what it leads to (a trashed link).
Found children(const base::Context& ctx, const Place& dir, const Keep& keep = {}, bool links = false);

struct spec {
  std::string id, title, desc, kind;
  bool selected = false;
  bool autoClean = false;
  std::function<std::vector<std::string>()> roots;
  std::function<Found(const base::Context&)> scan;
  // What goes with an item once it is gone (a trashed file's note of where
  // it came from); empty for most categories.
  std::function<std::vector<std::string>(const std::string& path)> companions;
};

// The twelve specs afresh, in catalogue order.
std::vector<spec> specs();

Category build(const base::Context& ctx, const spec& s);
Result ScanWith(const base::Context& ctx, const std::vector<spec>& catalogue);
Report CleanWith(const base::Context& ctx, const std::vector<spec>& catalogue, const std::vector<std::string>& ids,
                 const std::set<std::string>& exclude, bool onlyAuto, const devclean::Job& j,
                 const CleanOptions& opts);

// This platform's places beside the Mac's (linux_places.cpp).
bool IsUserLogName(const std::string& name);     // "x.log", "x.log.1", "x.log.2.gz"
bool IsRotatedLogName(const std::string& name);  // "syslog.1", "dpkg.log.2.gz", "Xorg.0.log.old"
Place XdgCachePlace();
Place XdgStatePlace();
// The home's freedesktop Trash, then ".Trash-<uid>" on each other volume.
std::vector<Place> TrashPlaces();
Found LinuxUserLogs(const base::Context& ctx);
Found XdgCaches(const base::Context& ctx);
Found FreedesktopTrash(const base::Context& ctx);
std::vector<std::string> TrashCompanions(const std::string& path);
Found AptArchives(const base::Context& ctx);
Found RotatedSystemLogs(const base::Context& ctx);

// Keeps, in order, the items of at least min bytes.
std::vector<Item> dropSmall(std::vector<Item> items, int64_t min);
// Whether path lies strictly inside one of roots.
bool within(const std::string& path, const std::vector<std::string>& roots);

// TMPDIR resolved, when it is set and is a folder of this user that no one
// else may write to, and neither the home nor a folder above it; ""
// otherwise, so the folder every user shares is never cleaned, nor the
// user's own folders.
std::string defaultTempDir();
// The newest modification time in the tree at path (itself included),
// never following a link nor leaving its file system.
int64_t newestModified(const std::string& path);
// Up to three file names inside the item, ", "-joined.
std::string attachmentNames(const std::string& path);
// The text under key in the property list at path; "" when none.
std::string plistString(const std::string& path, const std::string& key);
// Time Machine's local snapshots of "/", in tmutil's order; the error when
// the listing failed.
base::Result<std::vector<Item>> localSnapshots(const base::Context& ctx);

}  // namespace halvora::sysclean
