// The watched-folder scanner: lists the large files of the user's watched
// folders (Documents, Downloads, Desktop and the like) that may move into
// the drive, largest first. It keeps no state between calls and never
// fails: a folder or entry it cannot read is left out.
//
// The walk never enters package folders (an app, a photo library), hidden
// or excluded folders, developer projects, the drive's mount point or the
// cache directory, and never follows a symbolic link, so a file already
// offloaded (a link into the drive) is not offered again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace halvora::scanner {

// One file that may be offloaded.
struct Candidate {
  std::string Path;        // absolute
  std::string RelPath;     // relative to its watched folder
  std::string FolderName;  // last component of the watched folder, "Downloads"
  std::string Name;
  int64_t Size = 0;   // logical bytes
  int64_t Atime = 0;  // last access; the modification time when none is known
  int64_t Mtime = 0;
  int AgeDays = 0;  // whole days since Atime, never below 0
  // The file the scan saw, so the offload can tell it from whatever stands
  // at its path later; 0 when the candidate did not come from a scan. Not
  // part of the JSON record.
  uint64_t Dev = 0;
  uint64_t Ino = 0;

  bool operator==(const Candidate&) const = default;
};

// One scanned watched folder.
struct FolderSummary {
  std::string Path;  // cleaned
  std::string Name;
  int Files = 0;
  int64_t Bytes = 0;
};

struct ScanResult {
  std::vector<Candidate> Candidates;  // largest first, cut to the limit
  int TotalCount = 0;                 // before the cut
  int64_t TotalBytes = 0;
  int SkippedExcluded = 0;
  int SkippedSmall = 0;
  int SkippedICloud = 0;
  std::vector<FolderSummary> Folders;
  int64_t ScannedAt = 0;
};

inline constexpr int kDefaultLimit = 200;

// Lists are [] when empty, never null.
nlohmann::ordered_json ToJSON(const Candidate& c);
nlohmann::ordered_json ToJSON(const FolderSummary& f);
nlohmann::ordered_json ToJSON(const ScanResult& r);

// Scans cfg's watched folders. staleOnly keeps only files unread for
// StaleDays; a limit of 0 or less means kDefaultLimit.
ScanResult ScanWatchedFolders(const config::Config& cfg, bool staleOnly, int limit);

// Hidden names, package folders (".app", ".photoslibrary" ...) and names
// equal to a pattern, case ignored; a pattern holding "/" also excludes
// every name that contains it.
bool IsExcludedName(std::string_view name, const std::vector<std::string>& patterns);

// A cloud placeholder whose contents are not on this machine.
bool IsDataless(const struct stat& st);

// Internal pieces, declared for their tests.
int64_t onDiskBytes(const struct stat& st);
std::string expandHome(const std::string& path);
bool isDevProjectDir(const std::string& dir);
// The same for the folder name in the open folder dirFd, which a walk
// reaches however deep it lies.
bool isDevProjectDirAt(int dirFd, const std::string& name);

}  // namespace halvora::scanner
