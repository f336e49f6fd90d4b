// Removing selected copies, and bringing the scan's result up to date
// afterwards.
//
// A group loses copies only once a survivor has been proved at this moment:
// a cloud copy the drive still holds with this content, or a local copy
// that is unchanged since the scan and whose content, read again, still has
// the group's MD5. A path alone proves nothing: the file behind it may have
// been edited, replaced or turned into a link to the very copy being
// deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>

#include "base/files.h"
#include "devclean/removal.h"
#include "dupes/scan_parts.h"
#include "walk/walk.h"

namespace halvora::dupes {
namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// lstat that also takes a path longer than one system call does: the scan
// lists files at any depth, and a copy down there is judged like any other.
int Lstat(const std::string& path, struct stat* st) {
  size_t slash = path.rfind('/');
  if (path.size() < PATH_MAX || slash == std::string::npos || slash == 0) return ::lstat(path.c_str(), st);
  int dir = walk::OpenPath(path.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int rc = ::fstatat(dir, path.c_str() + slash + 1, st, AT_SYMLINK_NOFOLLOW);
  int err = errno;
  ::close(dir);
  errno = err;
  return rc;
}

bool Unchanged(const Result& r, const std::string& path, struct stat* seen = nullptr) {
  auto it = r.stamps.find(path);
  if (it == r.stamps.end()) return false;
  struct stat st;
  if (Lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (seen) *seen = st;
  const Stamp& s = it->second;
  return st.st_size == s.Size && SameTime(st.st_mtim, s.Mtime) && SameTime(st.st_ctim, s.Ctime) &&
         st.st_dev == s.Dev && st.st_ino == s.Ino;
}

bool ProveSurvivor(const Result& r, const Group& g, const std::set<std::string>& selected,
                   const CloudCheck& check) {
  for (const File& f : g.Files) {
    if (f.Cloud && check && check(f.Path, g.ID)) return true;
  }
  for (const File& f : g.Files) {
    if (f.Cloud || selected.contains(f.Path) || !Unchanged(r, f.Path)) continue;
    if (detail::FullMD5(base::Context::Background(), f.Path) == g.ID) return true;
  }
  return false;
}

}  // namespace

Report Remove(const Result* result, const std::vector<std::string>& paths, const CloudCheck& check) {
  Report rep;
  if (!result) {
    rep.Errors.push_back("scan first");
    return rep;
  }
  std::set<std::string> selected;
  for (const std::string& p : paths) selected.insert(base::CleanPath(p));

  for (const Group& g : result->Groups) {
    std::vector<const File*> candidates;
    for (const File& f : g.Files) {
      if (!f.Cloud && selected.contains(f.Path)) candidates.push_back(&f);
    }
    if (candidates.empty()) continue;
    if (!ProveSurvivor(*result, g, selected, check)) {
      rep.Errors.push_back(candidates.front()->Name + ": kept, it\u2019s the last copy left");
      continue;
    }
    for (const File* f : candidates) {
      struct stat st {};
      if (!Unchanged(*result, f->Path, &st)) {
        rep.Errors.push_back(f->Name + ": changed since the scan, kept");
        continue;
      }
      if (auto r = devclean::Remove(f->Path); !r) {
        rep.Errors.push_back(f->Name + ": " + r.error().message());
        continue;
      }
      // A copy whose data keeps another name frees nothing when this one goes.
      if (st.st_nlink <= 1) rep.Freed += g.Bytes;
      rep.Removed++;
      rep.Done.push_back(f->Path);
    }
  }
  return rep;
}

void Prune(Result* result, const std::vector<std::string>& removed) {
  if (!result || removed.empty()) return;
  std::set<std::string> gone(removed.begin(), removed.end());
  for (const std::string& p : gone) result->stamps.erase(p);

  std::vector<Group> kept;
  for (Group& g : result->Groups) {
    std::erase_if(g.Files, [&](const File& f) { return !f.Cloud && gone.contains(f.Path); });
    auto local = std::count_if(g.Files.begin(), g.Files.end(), [](const File& f) { return !f.Cloud; });
    if (g.Files.size() < 2 || local == 0) continue;
    if (gone.contains(g.Keep)) {
      g.Keep = std::find_if(g.Files.begin(), g.Files.end(), [](const File& f) { return !f.Cloud; })->Path;
    }
    g.Wasted = (local - 1) * g.Bytes;
    kept.push_back(std::move(g));
  }
  result->Groups = std::move(kept);
  result->Wasted = 0;
  result->InDrive = 0;
  for (const Group& g : result->Groups) {
    result->Wasted += g.Wasted;
    if (g.InDrive) result->InDrive += g.Bytes;
  }
}

}  // namespace halvora::dupes
