// This platform's own places for the categories a Mac keeps elsewhere: the
// XDG caches, the freedesktop Trash (the home's and the one on each of the
// user's other volumes), the user's logs and the rotated ones of the
// system, installers a Linux user downloads, and the packages apt keeps.
// They stand beside the Mac's places of the same categories (catalogue.cpp)
// and follow the same rules; the lister and its safety are the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "devclean/freed.h"
#include "devclean/home.h"
#include "macos/mount_table.h"
#include "macos/open_files.h"
#include "sysclean/catalogue.h"
#include "walk/walk.h"

namespace halvora::sysclean {
namespace {

constexpr int kLogDepth = 5;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name with one suffix taken off when it ends in it.
bool Strip(std::string& name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  name.resize(name.size() - suffix.size());
  return true;
}

// Takes off what logrotate and its kind add to a log's name: a compression
// suffix, then a rotation number, ".old" or a "-YYYYMMDD" date. Whether
// anything was taken off.
bool StripRotation(std::string& name) {
  bool stripped = false;
  for (std::string_view z : {".gz", ".bz2", ".xz", ".zst", ".lz4", ".Z"})
    if (Strip(name, z)) {
      stripped = true;
      break;
    }
  if (Strip(name, ".old")) return true;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && AllDigits(std::string_view(name).substr(dot + 1))) {
    name.resize(dot);
    return true;
  }
  size_t dash = name.rfind('-');
  if (dash != std::string::npos && dash > 0) {
    std::string_view date = std::string_view(name).substr(dash + 1);
    if ((date.size() == 8 || date.size() == 10) && AllDigits(date)) {
      name.resize(dash);
      return true;
    }
  }
  return stripped;
}

std::string HomeFolder() {
  const std::string h = home ? home() : std::string();
  return h.empty() || h.front() != '/' ? std::string() : base::CleanPath(h);
}

// An XDG base folder (and sub in it) as a place. One inside the home is
// reached from the home like its default, so a link on the way is refused
// there too; one elsewhere is its own anchor, reached from "/".
Place XdgPlace(const std::string& folder, const std::string& sub = "") {
  if (folder.empty()) return {};
  const std::string cleanHome = HomeFolder();
  if (!cleanHome.empty() && cleanHome != "/" && folder.starts_with(cleanHome + "/")) {
    const std::string rel = folder.substr(cleanHome.size() + 1);
    return HomePlace(sub.empty() ? rel : rel + "/" + sub);
  }
  return {folder, sub, true};
}

// Log files below root, walked without following a link or leaving its file
// system, down to a few levels; those a program holds open are still being
// written and are left.
std::vector<Item> LogFilesBelow(const base::Context& ctx, const Place& root, int depth) {
  std::vector<Item> items;
  int err = 0;
  int fd = OpenPlace(root, &err);
  if (fd < 0) return items;
  ::close(fd);
  const std::string dir = root.path();
  const std::set<std::string> open = filesInUse ? filesInUse(dir) : std::set<std::string>();
  walk::Options o;
  o.ctx = ctx;
  o.one_file_system = true;
  walk::Walk(dir, o, [&](const walk::Entry& e) {
    if (!e.ok()) return e.IsDir() ? walk::Action::kSkip : walk::Action::kContinue;
    if (e.IsDir()) return e.depth < depth ? walk::Action::kContinue : walk::Action::kSkip;
    if (!S_ISREG(e.st.st_mode) || !IsUserLogName(e.name) || open.contains(e.path)) return walk::Action::kContinue;
    items.push_back({e.path, e.name, devclean::FreeableBytes(e.st), e.st.st_mtim.tv_sec, ""});
    return walk::Action::kContinue;
  });
  return items;
}

bool Skipped(const std::string& path, const std::vector<std::string>& own) {
  for (const std::string& o : own) {
    if (o.empty()) continue;
    const std::string clean = base::CleanPath(o);
    // Our own folder, or a folder that holds it.
    if (clean == path || clean.starts_with(path + "/") || path.starts_with(clean + "/")) return true;
  }
  return false;
}

// Mounted volumes whose own Trash may hold the user's files. File systems of
// the kernel's and network shares (a dead server would hang the scan) are
// never looked at, nor the unified drive.
std::vector<std::string> MountedVolumes() {
  static const std::set<std::string> kNever = {
      "proc",      "sysfs",   "cgroup",   "cgroup2",   "devpts",    "devtmpfs",     "mqueue",
      "debugfs",   "tracefs", "securityfs", "pstore",  "bpf",       "configfs",     "fusectl",
      "hugetlbfs", "autofs",  "binfmt_misc", "nfs",    "nfs4",      "cifs",         "smb3",
      "fuse.sshfs", "fuse.halvora", "efivarfs", "rpc_pipefs", "nsfs"};
  std::vector<std::string> out;
  auto table = macos::ReadMountTable();
  if (!table) return out;
  for (const macos::MountEntry& m : *table) {
    if (kNever.contains(m.fs_type) || m.mount_point.empty()) continue;
    if (std::find(out.begin(), out.end(), m.mount_point) == out.end()) out.push_back(m.mount_point);
  }
  return out;
}

}  // namespace

std::function<std::vector<std::string>()> ownPaths = [] { return std::vector<std::string>(); };
std::function<std::vector<std::string>()> volumes = MountedVolumes;
std::function<std::set<std::string>(const std::string&)> entriesInUse = [](const std::string& dir) {
  return macos::EntriesInUse(dir);
};
std::function<std::set<std::string>(const std::string&)> filesInUse = [](const std::string& dir) {
  return macos::FilesInUseUnder(dir);
};
std::function<bool()> asAdmin = [] { return ::geteuid() == 0; };

bool IsUserLogName(const std::string& name) {
  std::string n = name;
  StripRotation(n);
  return n.ends_with(".log") && n.size() > 4;
}

bool IsRotatedLogName(const std::string& name) {
  std::string n = name;
  return StripRotation(n) && !n.empty();
}

Place XdgCachePlace() { return XdgPlace(devclean::XdgFolder("XDG_CACHE_HOME", ".cache", HomeFolder())); }
Place XdgStatePlace() { return XdgPlace(devclean::XdgFolder("XDG_STATE_HOME", ".local/state", HomeFolder())); }

std::vector<Place> TrashPlaces() {
  std::vector<Place> out{XdgPlace(devclean::XdgFolder("XDG_DATA_HOME", ".local/share", HomeFolder()), "Trash")};
  const std::string h = home ? home() : std::string();
  struct stat hs {};
  const bool haveHome = !h.empty() && ::lstat(h.c_str(), &hs) == 0;
  const uid_t me = ::geteuid();
  const std::string name = ".Trash-" + std::to_string(me);
  for (const std::string& mp : volumes ? volumes() : std::vector<std::string>()) {
    if (mp.empty() || mp.front() != '/') continue;
    struct stat vs {};
    // The home's own volume keeps its trash in the home folder.
    if (::stat(mp.c_str(), &vs) != 0 || (haveHome && vs.st_dev == hs.st_dev)) continue;
    struct stat ts {};
    const std::string trash = base::JoinPath(mp, name);
    // Only a real folder of the user's own, as the file managers require.
    if (::lstat(trash.c_str(), &ts) != 0 || !S_ISDIR(ts.st_mode) || ts.st_uid != me || ts.st_dev != vs.st_dev)
      continue;
    out.push_back({base::CleanPath(mp), name});
  }
  return out;
}

Found LinuxUserLogs(const base::Context& ctx) {
  Found f;
  f.items = LogFilesBelow(ctx, XdgStatePlace(), kLogDepth);
  // Log files a program left at the top of the cache folder; those inside an
  // app's cache folder go with that cache, not twice.
  const Place cache = XdgCachePlace();
  const std::set<std::string> open = filesInUse ? filesInUse(cache.path()) : std::set<std::string>();
  Found top = children(ctx, cache, [&](const Entry& e) {
    return S_ISREG(e.st.st_mode) && IsUserLogName(e.name) && !open.contains(e.path);
  });
  for (Item& it : top.items) f.items.push_back(std::move(it));
  Found old = children(ctx, HomePlace(""), [](const Entry& e) {
    return e.name == ".xsession-errors.old" && S_ISREG(e.st.st_mode);
  });
  for (Item& it : old.items) f.items.push_back(std::move(it));
  return f;
}

Found XdgCaches(const base::Context& ctx) {
  const Place dir = XdgCachePlace();
  const std::string base = dir.path();
  if (base.empty()) return {};
  const std::set<std::string> skip = skipCaches ? skipCaches() : std::set<std::string>();
  const std::vector<std::string> own = ownPaths ? ownPaths() : std::vector<std::string>();
  const std::set<std::string> inUse = entriesInUse ? entriesInUse(base) : std::set<std::string>();
  Found f = children(ctx, dir, [&](const Entry& e) {
    if (e.name.starts_with("com.apple.") || e.name.starts_with("com.halvora.") || e.name == "halvora") return false;
    // A log at the top of the folder is a log, offered with the others.
    if (S_ISREG(e.st.st_mode) && IsUserLogName(e.name)) return false;
    if (skip.contains(e.path) || inUse.contains(e.name)) return false;
    return !Skipped(e.path, own);
  });
  f.items = dropSmall(std::move(f.items), 262144);
  return f;
}

Found FreedesktopTrash(const base::Context& ctx) {
  Found all;
  for (const Place& trash : TrashPlaces()) {
    const Place info = trash.Sub("info");
    const std::string infoDir = info.path();
    // A trashed link is the link alone: its target was never trashed.
    Found files = children(ctx, trash.Sub("files"), {}, true);
    for (Item& it : files.items) {
      // The item is both halves: what was trashed and the note of where it
      // came from, so emptying leaves no entry behind in the file manager.
      struct stat st {};
      if (::lstat(base::JoinPath(infoDir, it.Name + ".trashinfo").c_str(), &st) == 0 && S_ISREG(st.st_mode))
        it.Bytes += devclean::FreeableBytes(st);
      all.items.push_back(std::move(it));
    }
    // Notes whose files are gone, and what a file manager left half-deleted.
    const std::string filesDir = trash.Sub("files").path();
    Found orphans = children(ctx, info, [&](const Entry& e) {
      if (!S_ISREG(e.st.st_mode) || !e.name.ends_with(".trashinfo")) return false;
      struct stat st {};
      const std::string stem = e.name.substr(0, e.name.size() - 10);
      return ::lstat(base::JoinPath(filesDir, stem).c_str(), &st) != 0 && errno == ENOENT;
    });
    for (Item& it : orphans.items) all.items.push_back(std::move(it));
    Found expunged = children(ctx, trash.Sub("expunged"));
    for (Item& it : expunged.items) all.items.push_back(std::move(it));
  }
  return all;
}

std::vector<std::string> TrashCompanions(const std::string& path) {
  // T/files/<name> goes with T/info/<name>.trashinfo.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string parent = path.substr(0, slash), name = path.substr(slash + 1);
  if (!parent.ends_with("/files")) return {};
  const std::string trash = parent.substr(0, parent.size() - 6);
  return {trash + "/info/" + name + ".trashinfo"};
}

Found AptArchives(const base::Context& ctx) {
  if (!asAdmin || !asAdmin()) return {};
  return children(ctx, SystemPlace("var/cache/apt/archives"),
                  [](const Entry& e) { return S_ISREG(e.st.st_mode) && e.name.ends_with(".deb"); });
}

Found RotatedSystemLogs(const base::Context& ctx) {
  Found f;
  if (!asAdmin || !asAdmin()) return f;
  const Place root = SystemPlace("var/log");
  int err = 0;
  int fd = OpenPlace(root, &err);
  if (fd < 0) return f;
  ::close(fd);
  const std::string dir = root.path();
  walk::Options o;
  o.ctx = ctx;
  o.one_file_system = true;
  walk::Walk(dir, o, [&](const walk::Entry& e) {
    if (!e.ok()) return e.IsDir() ? walk::Action::kSkip : walk::Action::kContinue;
    if (e.IsDir()) {
      // journald keeps and trims its own files.
      if (e.depth > 0 && e.name == "journal") return walk::Action::kSkip;
      // A service's own log folder (mysql's, a web server's) is that
      // account's to change under us: its removal is refused, so it is
      // not offered either.
      if (e.depth > 0 && e.st.st_uid != 0 && e.st.st_uid != ::geteuid()) return walk::Action::kSkip;
      return e.depth < 3 ? walk::Action::kContinue : walk::Action::kSkip;
    }
    if (!S_ISREG(e.st.st_mode) || !IsRotatedLogName(e.name)) return walk::Action::kContinue;
    f.items.push_back({e.path, e.name, devclean::FreeableBytes(e.st), e.st.st_mtim.tv_sec, ""});
    return walk::Action::kContinue;
  });
  return f;
}

}  // namespace halvora::sysclean
