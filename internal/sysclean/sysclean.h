// System junk: twelve fixed kinds of space a Mac fills on its own (old logs,
// crash reports, temporary leftovers, caches, the Trash, installers, Mail's
// attachment copies, device updates and backups, shared caches, system logs
// and local snapshots), measured by one scan and removed by one clean that
// re-scans what it was asked for and deletes only inside each kind's own
// folders.
//
// No state: a scan reads the disk and returns a fresh Result; the dashboard
// server keeps the last one. The places are the Mac's as written, under the
// home hook and the disk tools' system root, so a development run on another
// system simply finds them empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "devclean/admin_prompt.h"
#include "devclean/progress.h"

namespace halvora::sysclean {

struct Item {
  std::string Path;  // absolute; "tmsnapshot:" + date text for a snapshot
  std::string Name;
  int64_t Bytes = 0;     // allocated bytes (0 for a snapshot)
  int64_t Modified = 0;  // Unix seconds
  std::string Detail;    // device name or attachment names; may be empty

  bool operator==(const Item&) const = default;
};

struct Category {
  std::string ID, Title, Description, Kind;
  bool Selected = false;
  bool Auto = false;
  int64_t Bytes = 0;  // -1: cannot be measured
  int64_t Count = 0;  // every item found, before the cap on Items
  std::vector<Item> Items;  // the largest 300
  std::string Note;
  std::string Permission;  // "", "ask" or "denied"
};

struct Result {
  std::vector<Category> Categories;
  int64_t Total = 0;
  int64_t ScannedAt = 0;
  int64_t DurationMs = 0;
};

struct Report {
  int64_t Freed = 0;    // what the disk got back
  int64_t Pending = 0;  // what it gets back when programs close the files they hold
  int Removed = 0;
  std::vector<std::string> Cleaned;
  std::vector<std::string> Errors;
};

void to_json(nlohmann::ordered_json& j, const Item& v);
void to_json(nlohmann::ordered_json& j, const Category& v);
void to_json(nlohmann::ordered_json& j, const Result& v);
void to_json(nlohmann::ordered_json& j, const Report& v);

// Hooks, replaced only before any scan or clean runs (by the server and by
// tests).
// The home folder; "" when unknown, and then nothing under it is looked at.
extern std::function<std::string()> home;
// Caches the developer cleaner offers, left to it.
extern std::function<std::set<std::string>()> skipCaches;
// Whether the user allowed looking into Mail's folders.
extern std::function<bool()> MailAllowed;
// The user's own temporary folder, or "" when there is none to clean.
extern std::function<std::string()> tempDir;
// Free bytes of the volume holding the home folder; 0 when unknown.
extern std::function<int64_t()> freeBytes;
// Asks Finder to empty the Trash; the failure's message is shown to the user.
extern std::function<base::Status()> emptyTrashWithFinder;
// Folders of the daemon's own (its cache, the drive's mount): never offered,
// nor a folder that holds one.
extern std::function<std::vector<std::string>()> ownPaths;
// Mount points of the volumes whose own Trash (".Trash-<uid>") is looked in.
extern std::function<std::vector<std::string>()> volumes;
// The names of a folder's entries some running program is using, and the
// files below a folder that one holds open: neither is offered.
extern std::function<std::set<std::string>(const std::string& dir)> entriesInUse;
extern std::function<std::set<std::string>(const std::string& dir)> filesInUse;
// Whether the system's own places of this platform (rotated logs in
// /var/log, apt's packages) can be cleaned here: only with root's rights,
// since this platform has no password prompt to ask for them.
extern std::function<bool()> asAdmin;

// What a category's scan may return besides its items.
inline const base::Error errUnmeasured =
    base::Error::Sentinel("sysclean.unmeasured", "unmeasured", base::ErrorKind::kOther);
inline const base::Error errLocked = base::Error::Sentinel("sysclean.locked", "locked", base::ErrorKind::kPermission);
inline const base::Error errDenied = base::Error::Sentinel("sysclean.denied", "denied", base::ErrorKind::kPermission);

// Measures every category. Never fails; a cancelled context ends it early
// with what it has.
std::shared_ptr<Result> Scan(const base::Context& ctx);

// Whether Mail's attachment folder can be read (or does not exist).
bool ProbeMail();
// Mail's two download folders: its sandbox container's, then the old one.
std::vector<std::string> MailDownloadDirs();

struct CleanOptions {
  // Runs the administrator batch; the platform's prompt when null.
  devclean::AdminPrompt* admin = nullptr;
  // scanned_at of the result the user reviewed: in the categories gone
  // through item by item, anything changed after it was never seen and is
  // kept. 0 (no reviewed result) keeps all of them.
  int64_t reviewedAt = 0;
};

// Removes what is now found in the picked categories, except the excluded
// paths; onlyAuto keeps to the weekly clean's categories. Never fails as a
// whole: each problem is a line of Errors. The caller finishes j.
Report Clean(const base::Context& ctx, const std::vector<std::string>& ids, const std::set<std::string>& exclude,
             bool onlyAuto, const devclean::Job& j, const CleanOptions& opts = {});

}  // namespace halvora::sysclean
