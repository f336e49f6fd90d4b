// The duplicate finder: files of 1 MiB and more that exist more than once in
// the user's everyday folders, or whose content the drive already holds in
// the cloud, so the user can delete the extra local copies.
//
// Candidates narrow from cheap to expensive: same size, then the same
// fingerprint of the first and last 64 KiB, then the same bytes throughout,
// compared directly; each distinct content is named by its MD5, taken once
// rather than once per copy. Removal deletes only what the user selected,
// and only after it has proved that one copy of the content survives right
// now (a local copy re-hashed, or a cloud copy the drive still holds with
// that content), and only copies that have not changed since the scan, so
// no content ever loses its last copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "walk/walk.h"

namespace halvora::dupes {

inline constexpr int64_t kMinBytes = 1 << 20;

// The home folder; replaced only by tests. Empty when unknown, and then
// there are no default roots.
extern std::function<std::string()> home;
// Whether a listed file is a placeholder whose content is not on this disk
// (it is never read). Nothing on this platform is; tests set it. Called
// from the listing's threads at once.
extern std::function<bool(const walk::Entry&)> dataless;

// A file of the drive with a known MD5, handed in by the caller.
struct CloudFile {
  std::string Path;  // drive path, beginning with "/"
  std::string MD5;   // hexadecimal, any case
  int64_t Bytes = 0;
  int64_t Mtime = 0;  // Unix seconds
};

// Whether the drive still holds the content md5 (lower case) at path.
using CloudCheck = std::function<bool(const std::string& path, const std::string& md5)>;

struct File {
  std::string Path;
  std::string Name;
  std::string Folder;  // for display: "~/..." or "Halvora/..."
  int64_t Modified = 0;
  bool Cloud = false;
};

struct Group {
  std::string ID;  // the content's MD5, lower case
  int64_t Bytes = 0;
  std::string Kind;
  std::vector<File> Files;  // local copies in keep order, then cloud copies
  std::string Keep;
  int64_t Wasted = 0;
  bool InDrive = false;
};

// What a local copy looked like when it was listed. A copy counts as
// unchanged only while all of these still hold: a file edited and set back
// to its old size and second has moved on in nanoseconds or ctime, and one
// replaced by another file has another inode.
struct Stamp {
  int64_t Size = 0;
  struct timespec Mtime {};
  struct timespec Ctime {};
  dev_t Dev = 0;
  ino_t Ino = 0;
};

struct Result {
  std::vector<Group> Groups;
  int64_t Wasted = 0;
  int64_t InDrive = 0;
  int64_t Scanned = 0;
  // Folders below the roots that could not be opened or read in full (no
  // permission, swapped for a link, gone bad): what they hold is missing.
  int64_t UnreadableFolders = 0;
  std::vector<std::string> Roots;
  int64_t ScannedAt = 0;
  std::map<std::string, Stamp> stamps;  // not serialised
};

struct Progress {
  std::string Phase;  // "listing" or "comparing"
  int64_t Done = 0;
  int64_t Total = 0;
};

struct Report {
  int64_t Freed = 0;
  int64_t Removed = 0;
  std::vector<std::string> Done;
  std::vector<std::string> Errors;
};

using ProgressFunc = std::function<void(const Progress&)>;

std::vector<std::string> DefaultRoots();

// The only error is the context's own; then there is no result. progress,
// when given, is called from several threads at once.
base::Result<std::shared_ptr<Result>> Scan(const base::Context& ctx,
                                           const std::vector<std::string>& roots,
                                           const std::vector<std::string>& skip,
                                           const std::vector<CloudFile>& cloud,
                                           const ProgressFunc& progress);

// Deletes the selected local copies that may go. Without check no cloud
// copy counts as a survivor.
Report Remove(const Result* result, const std::vector<std::string>& paths, const CloudCheck& check);

// Drops the removed paths from the result and recomputes its totals.
void Prune(Result* result, const std::vector<std::string>& removed);

// The kind of a file by its extension: "archive", "document", "audio",
// "video", "image", "installer" or "other".
std::string KindOf(const std::string& path);

void to_json(nlohmann::ordered_json& j, const File& f);
void to_json(nlohmann::ordered_json& j, const Group& g);
void to_json(nlohmann::ordered_json& j, const Result& r);
void to_json(nlohmann::ordered_json& j, const Progress& p);
void to_json(nlohmann::ordered_json& j, const Report& r);

}  // namespace halvora::dupes
