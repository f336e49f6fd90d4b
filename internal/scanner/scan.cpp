// The walk over the watched folders. Each entry's information comes from
// the walker's one lstat and is never read again; a folder is only looked
// into for developer-project markers before it is entered.
//
// A watched folder that is itself a link (a Documents folder kept on
// another disk) is walked at its real place but reported under the name
// the user gave, so the link keeps working for the offload's swap.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/saturating.h"
#include "macos/platform.h"
#include "scanner/scanner.h"
#include "walk/walk.h"

namespace halvora::scanner {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kDay = 24 * 3600;

bool Within(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (path == dir) return true;
  if (dir == "/") return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// The places never scanned: the drive's mount point and the cache
// directory, cleaned as configured and with the links above them resolved.
struct Avoid {
  std::vector<std::string> places;

  explicit Avoid(const config::Config& cfg) {
    for (const std::string& p : {cfg.MountPath, cfg.CacheDir}) {
      if (p.empty()) continue;
      std::string clean = base::CleanPath(expandHome(p));
      places.push_back(clean);
      std::string resolved = base::ResolveParents(clean);
      if (resolved != clean) places.push_back(resolved);
    }
  }
  bool Is(const std::string& path) const {
    return std::find(places.begin(), places.end(), path) != places.end();
  }
  bool Holds(const std::string& path) const {
    return std::any_of(places.begin(), places.end(), [&](const std::string& p) { return Within(path, p); });
  }
};

struct Rules {
  const config::Config& cfg;
  const macos::Platform& plat;
  const Avoid& avoid;
  int64_t now = 0;
  int64_t minSize = 0;
  int64_t cutoff = 0;
  bool staleOnly = false;
};

void ScanFolder(const Rules& rules, const std::string& root, const std::string& real, ScanResult& r) {
  FolderSummary summary{root, LastComponent(root), 0, 0};
  const size_t realLen = real.size();
  // Walked paths in the user's terms: the root as given, then the names below it.
  auto shown = [&](const std::string& walked) { return root + walked.substr(realLen); };

  walk::Walk(real, {}, [&](const walk::Entry& e) {
    if (!e.ok()) return walk::Action::kSkip;
    if (e.depth == 0) return walk::Action::kContinue;
    const std::string path = shown(e.path);
    if (rules.avoid.Is(path) || rules.avoid.Is(e.path)) {
      ++r.SkippedExcluded;
      return walk::Action::kSkip;
    }
    if (e.IsSymlink()) return walk::Action::kContinue;
    if (IsExcludedName(e.name, rules.cfg.ExcludePatterns)) {
      ++r.SkippedExcluded;
      return walk::Action::kSkip;
    }
    if (e.IsDir()) {
      if (isDevProjectDirAt(e.dir_fd, e.name)) {
        ++r.SkippedExcluded;
        return walk::Action::kSkip;
      }
      return walk::Action::kContinue;
    }
    if (!S_ISREG(e.st.st_mode)) return walk::Action::kContinue;
    if (rules.plat.is_dataless(e.st)) {
      ++r.SkippedICloud;
      return walk::Action::kContinue;
    }
    const int64_t size = e.st.st_size;
    if (size < rules.minSize || onDiskBytes(e.st) < rules.minSize) {
      ++r.SkippedSmall;
      return walk::Action::kContinue;
    }
    Candidate c;
    c.Mtime = e.st.st_mtim.tv_sec;
    c.Atime = e.st.st_atim.tv_sec > 0 ? e.st.st_atim.tv_sec : c.Mtime;
    if (rules.staleOnly && c.Atime >= rules.cutoff) return walk::Action::kContinue;
    c.Path = path;
    c.RelPath = path.size() > root.size() ? path.substr(root.size()) : e.name;
    while (!c.RelPath.empty() && c.RelPath.front() == '/') c.RelPath.erase(0, 1);
    if (c.RelPath.empty()) c.RelPath = e.name;
    c.FolderName = summary.Name;
    c.Name = e.name;
    c.Size = size;
    c.Dev = e.st.st_dev;
    c.Ino = e.st.st_ino;
    c.AgeDays = static_cast<int>(std::max<int64_t>(0, (rules.now - c.Atime) / kDay));
    ++summary.Files;
    summary.Bytes += size;
    ++r.TotalCount;
    r.TotalBytes += size;
    r.Candidates.push_back(std::move(c));
    return walk::Action::kContinue;
  });
  r.Folders.push_back(std::move(summary));
}

}  // namespace

// Every Linux file system reports blocks, so a wholly sparse file takes none.
int64_t onDiskBytes(const struct stat& st) { return static_cast<int64_t>(st.st_blocks) * 512; }

std::string expandHome(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  std::string home = macos::CurrentPlatform()->home_dir();
  if (home.empty()) return path;
  return base::JoinPath(home, path.substr(2));
}

bool IsDataless(const struct stat& st) { return macos::IsDataless(st); }

ScanResult ScanWatchedFolders(const config::Config& cfg, bool staleOnly, int limit) {
  if (limit <= 0) limit = kDefaultLimit;
  auto plat = macos::CurrentPlatform();
  const Avoid avoid(cfg);
  Rules rules{cfg, *plat, avoid};
  rules.now = std::chrono::duration_cast<std::chrono::seconds>(plat->now().time_since_epoch()).count();
  rules.minSize = cfg.MinOffloadSizeMB > 0 ? base::SaturatingMul(cfg.MinOffloadSizeMB, kMiB) : kMiB;
  rules.cutoff = rules.now - base::SaturatingMul(cfg.StaleDays, kDay);
  rules.staleOnly = staleOnly;

  ScanResult r;
  r.ScannedAt = rules.now;
  for (const std::string& w : cfg.WatchedFolders) {
    if (w.empty()) continue;
    const std::string root = base::CleanPath(expandHome(w));
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string real = RealPath(root);
    // A watched folder in the drive or the cache would offer the drive's
    // own files (or the offload's links) back to the offload.
    if (avoid.Holds(root) || avoid.Holds(real)) {
      ++r.SkippedExcluded;
      continue;
    }
    ScanFolder(rules, root, real, r);
  }
  std::stable_sort(r.Candidates.begin(), r.Candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Size != b.Size) return a.Size > b.Size;
    return a.Atime < b.Atime;
  });
  if (r.Candidates.size() > static_cast<size_t>(limit)) r.Candidates.resize(static_cast<size_t>(limit));
  return r;
}

}  // namespace halvora::scanner
