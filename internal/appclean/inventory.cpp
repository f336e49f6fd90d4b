// Finding and inspecting the installed apps, and the scan that ties the
// inventory, the caches and the leftovers together.
#include "appclean/inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <semaphore>
#include <thread>

#include "appclean/leftovers.h"
#include "appclean/places.h"
#include "base/files.h"
#include "base/running_programs.h"
#include "base/text.h"
#include "cmdrun/runner.h"
#include "devclean/disk_size.h"

namespace halvora::appclean {
namespace {

constexpr std::string_view kAppSuffix = ".app";

// Does not follow links, so callers can reject a link by its own mode.
bool LStat(const std::string& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

std::string InfoPlist(const std::string& bundle) { return bundle + "/Contents/Info.plist"; }

// Birth time where the file system records one; 0 elsewhere.
int64_t BirthTime(const std::string& p) {
  // Asks for the birth time. A file system that has none leaves `STATX_BTIME` out of `stx_mask`,
  // which gives 0.
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return 0;
  if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
  return sx.stx_btime.tv_sec;
}

// `readlink` does not end the text with a NUL, so the length comes from `n`. A result that fills
// the whole buffer may be cut short, so it counts as unknown and gives an empty string.
std::string SelfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// "2006-01-02 15:04:05 -0700" to Unix seconds.
std::optional<int64_t> ParseSpotlightDate(std::string_view s) {
  // The format is exactly 25 characters. `timegm` reads the fields as UTC, and the offset is then
  // taken away. For "2024-01-02 15:04:05 -0700", `tm_gmtoff` is -25200, so the result is 15:04:05
  // UTC plus 7 hours, which is 22:04:05 UTC.
  if (s.size() != 25) return std::nullopt;
  std::tm tm{};
  std::string text(s);
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S %z", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  long off = tm.tm_gmtoff;
  return static_cast<int64_t>(::timegm(&tm)) - off;
}

}  // namespace

std::optional<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  base::KeepAccessTime(::dirfd(d));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // Sorted, so the bundles and caches built from these lists come out in name order.
  std::sort(names.begin(), names.end());
  return names;
}

// Takes bundles directly in each root, and inside each plain folder one level down (such as a
// Utilities folder). A ".app" name is taken without checking that it is a folder; `inspectApp`
// later drops any that are not.
std::vector<std::string> findApps() {
  std::vector<std::string> apps;
  for (const std::string& root : AppRoots()) {
    auto names = listNames(root);
    if (!names) continue;
    for (const std::string& n : *names) {
      std::string p = root + "/" + n;
      struct stat st {};
      if (!LStat(p, st) || S_ISLNK(st.st_mode)) continue;
      if (n.ends_with(kAppSuffix)) {
        apps.push_back(p);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      auto inner = listNames(p);
      if (!inner) continue;
      for (const std::string& m : *inner) {
        if (!m.ends_with(kAppSuffix)) continue;
        std::string q = p + "/" + m;
        struct stat ist {};
        if (LStat(q, ist) && !S_ISLNK(ist.st_mode)) apps.push_back(q);
      }
    }
  }
  return apps;
}

std::string bundleID(const std::string& bundle) { return plistValue(InfoPlist(bundle), "CFBundleIdentifier"); }

// One `mdls` run covers every path. With `-raw`, the values are separated by NUL bytes, so piece i
// belongs to `apps[i]`. A piece that is not a date leaves 0. A failed run that still printed
// something is still read.
std::vector<int64_t> spotlightLastUsed(const std::vector<std::string>& apps) {
  std::vector<int64_t> dates(apps.size(), 0);
  if (apps.empty()) return dates;
  cmdrun::Command c;
  c.argv = {cmdrun::ToolPath("/usr/bin/mdls"), "-raw", "-name", "kMDItemLastUsedDate"};
  c.argv.insert(c.argv.end(), apps.begin(), apps.end());
  auto r = cmdrun::DefaultRunner()->Run(c);
  if (!r || (!r->ok() && r->out.empty())) return dates;
  std::string_view out = r->out;
  size_t i = 0, start = 0;
  // The `start <= out.size()` check keeps `substr` valid after a NUL at the very end of the
  // output.
  while (i < apps.size() && start <= out.size()) {
    size_t nul = out.find('\0', start);
    std::string_view piece = out.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    if (auto t = ParseSpotlightDate(base::TrimSpace(piece))) dates[i] = *t;
    ++i;
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return dates;
}

base::Status CheckMovable(const std::string& bundle) {
  std::string clean = base::CleanPath(bundle);
  std::string parent = base::CleanPath(clean + "/..");
  // access() answers for the real user, which is who the dashboard acts for.
  if (::access(parent.c_str(), W_OK) != 0) {
    return base::Fail(parent + " isn't writable by you", base::ErrorKind::kPermission);
  }
  if (::access(clean.c_str(), W_OK) != 0) {
    return base::Fail("installed by an administrator; remove it in Finder", base::ErrorKind::kPermission);
  }
  return {};
}

// Runs its checks in order. Non-folders are dropped. So are Apple's own apps, unless they carry an
// App Store receipt. So is the bundle holding `self`: with `path` "/A/X.app", the `self`
// "/A/X.app/Contents/MacOS/x" matches, but "/A/X.apps/y" does not, because the character after the
// prefix must be '/'.
std::optional<App> inspectApp(const base::Context& ctx, const std::string& path, int64_t lastUsed,
                              const std::vector<std::string>& running, const std::string& self) {
  struct stat st {};
  if (!LStat(path, st) || !S_ISDIR(st.st_mode)) return std::nullopt;
  App a;
  a.Path = path;
  std::string base = path.substr(path.rfind('/') + 1);
  a.Name = base.ends_with(kAppSuffix) ? base.substr(0, base.size() - kAppSuffix.size()) : base;
  a.BundleID = bundleID(path);
  a.Version = plistValue(InfoPlist(path), "CFBundleShortVersionString");
  struct stat rst {};
  a.AppStore = LStat(path + "/Contents/_MASReceipt", rst);
  if (a.BundleID.size() >= 10 && a.BundleID.starts_with("com.apple.") && !a.AppStore) return std::nullopt;
  if (self.size() > path.size() && self.starts_with(path) && self[path.size()] == '/') return std::nullopt;

  // Stays 0 where the file system records no birth time.
  a.Installed = BirthTime(path);
  a.Bytes = devclean::DirSize(ctx, path);
  a.LastUsed = lastUsed;

  // Every path here is one element inside its Library folder: an identifier
  // or a name that is not a plain element ("..", "a/b", "") adds nothing.
  const std::string& id = a.BundleID;
  std::vector<std::string> signals, data;
  auto add = [](std::vector<std::string>& v, const std::string& p) {
    if (!p.empty()) v.push_back(p);
  };
  // Without an identifier, only the two paths named after the app are tried.
  if (!id.empty()) {
    add(signals, ChildPath(LibraryDir("Preferences"), id + ".plist"));
    add(signals, ChildPath(LibraryDir("Saved Application State"), id + ".savedState"));
    add(signals, ChildPath(LibraryDir("HTTPStorages"), id));
    add(data, ChildPath(LibraryDir("Application Support"), id));
    add(data, ChildPath(LibraryDir("Caches"), id));
    add(data, ChildPath(LibraryDir("HTTPStorages"), id));
    add(data, ChildPath(LibraryDir("WebKit"), id));
    add(data, ChildPath(LibraryDir("Saved Application State"), id + ".savedState"));
  }
  add(data, ChildPath(LibraryDir("Application Support"), a.Name));
  add(data, ChildPath(LibraryDir("Logs"), a.Name));
  // The data paths also count toward the last-used date. `LastUsed` ends as the latest
  // modification time among these paths and the Spotlight date.
  signals.insert(signals.end(), data.begin(), data.end());

  for (const std::string& s : signals) {
    struct stat sst {};
    if (::stat(s.c_str(), &sst) == 0 && MTime(sst) > a.LastUsed) a.LastUsed = MTime(sst);
  }
  // An app whose identifier equals its name would list Application Support twice. `seen` stops its
  // size from being added twice.
  std::set<std::string> seen;
  for (const std::string& d : data) {
    if (!seen.insert(d).second) continue;
    struct stat dst {};
    // Links are neither listed nor sized. Folders are sized by walking them; files use their own
    // size.
    if (!LStat(d, dst) || S_ISLNK(dst.st_mode)) continue;
    a.DataPaths.push_back(d);
    a.DataBytes += S_ISDIR(dst.st_mode) ? devclean::DirSize(ctx, d) : static_cast<int64_t>(dst.st_size);
  }
  a.Running = RunsInside(running, path);
  if (a.Running) a.Blocked = "In use; quit it first";
  // Any failure of `CheckMovable` sets it, including a parent folder that is not writable.
  a.NeedsAdmin = !CheckMovable(path).has_value();
  return a;
}

std::vector<Cache> scanCaches(const base::Context& ctx, const std::set<std::string>& skip,
                              const std::map<std::string, const App*>& byID) {
  // 20 << 20 is 20,971,520 bytes. Smaller folders are dropped after being sized.
  constexpr int64_t kMinBytes = 20 << 20;
  std::vector<Cache> caches;
  std::string dir = LibraryDir("Caches");
  if (dir.empty()) return caches;
  auto names = listNames(dir);
  if (!names) return caches;
  for (const std::string& n : *names) {
    std::string p = dir + "/" + n;
    struct stat st {};
    if (!LStat(p, st) || !S_ISDIR(st.st_mode) || skip.contains(p)) continue;
    if ((n.size() >= 10 && n.starts_with("com.apple.")) || n == "CloudKit" || n == "FamilyCircle") continue;
    int64_t size = devclean::DirSize(ctx, p);
    if (size < kMinBytes) continue;
    Cache c{.Path = p, .Name = n, .Label = n, .Bytes = size, .LastUsed = MTime(st)};
    // The keys are the bundle identifiers exactly as read, so only a folder named in the same case
    // gets the app's name and running warning.
    if (auto it = byID.find(n); it != byID.end()) {
      c.Label = it->second->Name;
      if (it->second->Running) c.Warning = it->second->Name + " is running; quit it first for best results";
    }
    caches.push_back(std::move(c));
  }
  // A stable sort keeps name order among folders of equal size.
  std::stable_sort(caches.begin(), caches.end(), [](const Cache& a, const Cache& b) { return a.Bytes > b.Bytes; });
  return caches;
}

base::Result<Result> Scan(const base::Context& ctx, const std::set<std::string>& skipCaches) {
  Result res;
  res.ScannedAt = static_cast<int64_t>(std::time(nullptr));
  std::vector<std::string> paths = findApps();
  std::vector<std::string> running = base::RunningExecutables();
  // `dates` is indexed like `paths`, so each task reads `dates[i]` for `paths[i]`.
  std::vector<int64_t> dates = spotlightLastUsed(paths);
  std::string self = SelfExecutable();

  std::mutex mu;
  {
    // At most six inspections run at once. The slot is taken before a thread starts and is given
    // back when its body ends.
    std::counting_semaphore<6> gate(6);
    // The jthreads join when this vector is destroyed at the end of the block. Every inspection
    // has therefore finished before `res` is read below.
    std::vector<std::jthread> tasks;
    tasks.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      gate.acquire();
      tasks.emplace_back([&, i] {
        if (!ctx.Done()) {
          if (auto a = inspectApp(ctx, paths[i], dates[i], running, self)) {
            // `mu` guards `res.Apps` and `AppBytes`, which finished tasks update in any order. The
            // sort below then gives a fixed order by size.
            std::lock_guard lock(mu);
            res.AppBytes += a->Bytes;
            res.Apps.push_back(std::move(*a));
          }
        }
        gate.release();
      });
    }
  }
  if (ctx.Done()) return base::Fail("context canceled", base::ErrorKind::kCancelled);

  std::sort(res.Apps.begin(), res.Apps.end(), [](const App& a, const App& b) { return a.Bytes > b.Bytes; });
  // Built after the sort, because the pointers aim into `res.Apps` and stay valid only while it is
  // not changed. When two apps share an identifier, the later and smaller one wins.
  std::map<std::string, const App*> byID;
  for (const App& a : res.Apps) {
    if (!a.BundleID.empty()) byID[a.BundleID] = &a;
  }
  res.Caches = scanCaches(ctx, skipCaches, byID);
  for (const Cache& c : res.Caches) res.CacheBytes += c.Bytes;

  auto leftovers = ScanLeftovers(ctx, res.Apps, running, skipCaches);
  if (!leftovers || ctx.Done()) return base::Fail("context canceled", base::ErrorKind::kCancelled);
  res.Leftovers = std::move(*leftovers);
  for (const Leftover& l : res.Leftovers) res.LeftoverBytes += l.Bytes;
  return res;
}

}  // namespace halvora::appclean
