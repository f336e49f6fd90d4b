// The twelve categories: what each is called, where it looks, what it lists
// and what it leaves alone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/text.h"
#include "base/platform_kind.h"
#include "devclean/home.h"
#include "devclean/installer_kinds.h"
#include "devclean/tool_caches.h"
#include "sysclean/catalogue.h"

namespace halvora::sysclean {

// Builds the catalogue of cleanup categories. specs() makes one spec per category with its title,
// kind, default selection, auto-clean flag, a roots function naming the folders it may touch, and
// a scan function that lists candidates through children() with a keep test. On Linux,
// AddLinuxPlaces drops the Mac-only categories and wraps the remaining scans and roots with
// AndThen and AndRoots to add this platform's folders. The function-valued globals at the top are
// called on every scan, so replacing them changes where and when later scans look. within() is the
// test that a listed path lies inside a category's roots.
std::function<std::string()> home = [] { return devclean::cacheHome ? devclean::cacheHome() : std::string(); };
std::function<std::set<std::string>()> skipCaches = [] { return devclean::KnownCachePaths(); };
// Defaults to refusing, so Mail reports itself locked until this hook is replaced.
std::function<bool()> MailAllowed = [] { return false; };
std::function<std::string()> tempDir = [] { return defaultTempDir(); };
std::function<int64_t()> unixNow = [] {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
};

namespace {

constexpr int64_t kHour = 3600;
constexpr const char* kFullDiskAccess = "Needs Full Disk Access to look inside (System Settings › Privacy & Security).";

// The user's downloads folder, as user-dirs.dirs names it, reached from the
// home like any other place of it.
Place DownloadsPlace() {
  // The home must be absolute. The downloads folder must then lie strictly below the cleaned home:
  // with home /home/a and folder /home/a/Downloads this gives HomePlace("Downloads"). A folder
  // elsewhere, or a home of "/", gives an empty place, which Roots leaves out.
  const std::string h = home ? home() : std::string();
  if (h.empty() || h.front() != '/') return {};
  const std::string clean = base::CleanPath(h);
  const std::string folder = devclean::UserFolderOf(clean, "DOWNLOAD");
  if (clean == "/" || !folder.starts_with(clean + "/")) return {};
  return HomePlace(folder.substr(clean.size() + 1));
}

// True only for a failed status whose error is of the permission kind; a success is never counted.
bool IsPermission(const base::Status& s) { return !s && s.error().kind() == base::ErrorKind::kPermission; }

// Joins the lists of several folders; their errors are dropped.
Found Joined(const base::Context& ctx, const std::vector<Place>& places, const Keep& keep = {}) {
  Found all;
  for (const Place& p : places) {
    Found f = children(ctx, p, keep);
    // Items keep the order of the places, then the order children() gave within each.
    for (Item& it : f.items) all.items.push_back(std::move(it));
  }
  return all;
}

// Places with an empty anchor (home or temporary folder unknown) add no root, so within() accepts
// none of their items.
std::vector<std::string> Roots(const std::vector<Place>& places) {
  std::vector<std::string> r;
  for (const Place& p : places)
    if (!p.anchor.empty()) r.push_back(p.path());
  return r;
}

Place TempPlace() {
  std::string t = tempDir ? tempDir() : std::string();
  if (t.empty() || t.front() != '/') return {};
  // Marked named because the temporary folder comes from the user's settings rather than from the
  // home.
  return {t, "", true};
}

Found UserLogs(const base::Context& ctx) {
  // The two crash-report folders are left out here because the crash_reports category lists them.
  return children(ctx, HomePlace("Library/Logs"),
                  [](const Entry& e) { return e.name != "DiagnosticReports" && e.name != "CrashReporter"; });
}

Found CrashReports(const base::Context& ctx) {
  return Joined(ctx, {HomePlace("Library/Logs/DiagnosticReports"), HomePlace("Library/Logs/CrashReporter")});
}

Found Temp(const base::Context& ctx) {
  // Three days back. With unixNow() at 1,000,000 the cutoff is 740,800, and an entry is kept only
  // if its time is strictly earlier.
  const int64_t cutoff = unixNow() - 72 * kHour;
  const uid_t me = ::geteuid();
  return children(ctx, TempPlace(), [&](const Entry& e) {
    if (e.name.starts_with("com.apple.") || e.name == "TemporaryItems") return false;
    if (S_ISSOCK(e.st.st_mode) || S_ISFIFO(e.st.st_mode)) return false;
    // The folder may be shared with other users' programs; theirs are not ours to clean.
    if (e.st.st_uid != me) return false;
    // A running program's working folder keeps its own time while it writes
    // inside, so a folder is as young as the newest thing in it.
    int64_t t = S_ISDIR(e.st.st_mode) ? newestModified(e.path) : e.st.st_mtim.tv_sec;
    return t < cutoff;
  });
}

Found Caches(const base::Context& ctx) {
  const Place dir = HomePlace("Library/Caches");
  // Skipped paths are compared whole, joined from the caches folder and the entry name, so only an
  // exact match is left out.
  const std::set<std::string> skip = skipCaches ? skipCaches() : std::set<std::string>();
  const std::string base = dir.path();
  Found f = children(ctx, dir, [&](const Entry& e) {
    if (e.name.starts_with("com.apple.") || e.name.starts_with("com.halvora.")) return false;
    if (e.name == "CloudKit" || e.name == "FamilyCircle") return false;
    return !skip.contains(base::JoinPath(base, e.name));
  });
  // Entries under 262,144 bytes (256 KiB) are dropped after sizing.
  f.items = dropSmall(std::move(f.items), 262144);
  return f;
}

Found Trash(const base::Context& ctx) {
  Found f = children(ctx, HomePlace(".Trash"), [](const Entry& e) { return e.name != ".DS_Store"; });
  // An unreadable Trash yields no items and errUnmeasured. CleanWith takes that error as the sign
  // to empty the Trash through Finder and measure the gain in free space.
  if (IsPermission(f.err)) {
    return {{}, "Can’t be measured without Full Disk Access. Cleaning empties it through Finder.",
            base::Fail(errUnmeasured)};
  }
  return f;
}

Found Installers(const base::Context& ctx) {
  // One week is 168 hours, 604,800 seconds; only installer-named entries modified before that are
  // kept.
  const int64_t cutoff = unixNow() - 168 * kHour;
  return children(ctx, DownloadsPlace(), [&](const Entry& e) {
    return devclean::IsInstallerName(e.name) && e.st.st_mtim.tv_sec < cutoff;
  });
}

Found Mail(const base::Context& ctx) {
  if (!MailAllowed || !MailAllowed()) {
    return {{}, "Allow access to find attachments Mail saved when you opened or previewed them.",
            base::Fail(errLocked)};
  }
  Found all;
  for (const Place& p : mailPlaces()) {
    Found f = children(ctx, p, [](const Entry& e) { return e.name != ".DS_Store"; });
    // A permission error in either folder discards whatever earlier folders found and returns
    // errDenied alone.
    if (IsPermission(f.err)) {
      return {{}, "macOS didn’t allow access. Turn on Halvora under Full Disk Access, then rescan.",
              base::Fail(errDenied)};
    }
    for (Item& it : f.items) all.items.push_back(std::move(it));
  }
  // Each item's detail is replaced by up to three names of files inside it.
  for (Item& it : all.items) it.Detail = attachmentNames(it.Path);
  return all;
}

std::vector<Place> UpdatePlaces() {
  return {HomePlace("Library/iTunes/iPhone Software Updates"), HomePlace("Library/iTunes/iPad Software Updates"),
          HomePlace("Library/iTunes/iPod Software Updates")};
}

Found IosUpdates(const base::Context& ctx) {
  // The extension is tested on the lowercased name, so "X.IPSW" matches as well.
  return Joined(ctx, UpdatePlaces(), [](const Entry& e) { return base::LowerAscii(e.name).ends_with(".ipsw"); });
}

Place BackupPlace() { return HomePlace("Library/Application Support/MobileSync/Backup"); }

Found IosBackups(const base::Context& ctx) {
  Found f = children(ctx, BackupPlace(), [](const Entry& e) { return S_ISDIR(e.st.st_mode); });
  // A permission error becomes a note with no error; any other error is cleared, so whatever was
  // listed is shown without one.
  if (IsPermission(f.err)) return {{}, kFullDiskAccess, {}};
  f.err = {};
  for (Item& it : f.items) {
    // The device name from the backup's Info.plist becomes the detail only when present.
    std::string name = plistString(base::JoinPath(it.Path, "Info.plist"), "Device Name");
    if (!name.empty()) it.Detail = name;
  }
  return f;
}

Found SystemCaches(const base::Context& ctx) {
  Found f = children(ctx, SystemPlace("Library/Caches"), [](const Entry& e) { return !e.name.starts_with("com.apple."); });
  // System caches use a lower floor than the user's: 65,536 bytes.
  f.items = dropSmall(std::move(f.items), 65536);
  return f;
}

Found SystemLogs(const base::Context& ctx) {
  Found all = Joined(ctx, {SystemPlace("Library/Logs")});
  // In private/var/log only regular files ending .gz, .bz2 or .old are kept, so live logs stay;
  // errors of both folders are dropped through Joined.
  Found rotated = Joined(ctx, {SystemPlace("private/var/log")}, [](const Entry& e) {
    return S_ISREG(e.st.st_mode) &&
           (e.name.ends_with(".gz") || e.name.ends_with(".bz2") || e.name.ends_with(".old"));
  });
  for (Item& it : rotated.items) all.items.push_back(std::move(it));
  return all;
}

Found Snapshots(const base::Context& ctx) {
  auto snaps = localSnapshots(ctx);
  // A failed listing and an empty one both give an empty result with no note. Found snapshots
  // carry errUnmeasured because their size is not known.
  if (!snaps || snaps->empty()) return {};
  return {std::move(*snaps), "Size isn’t reported by macOS; deleting frees the purgeable space they hold.",
          base::Fail(errUnmeasured)};
}

// The category's own scan, then this platform's places of it: what the
// second finds is added, its note and error are not.
std::function<Found(const base::Context&)> AndThen(std::function<Found(const base::Context&)> first,
                                                  std::function<Found(const base::Context&)> more) {
  return [first = std::move(first), more = std::move(more)](const base::Context& ctx) {
    Found f = first(ctx);
    // When the context is done after the first scan, the second is skipped and only the first's
    // findings return.
    if (ctx.Done()) return f;
    Found m = more(ctx);
    for (Item& it : m.items) f.items.push_back(std::move(it));
    return f;
  };
}

std::function<std::vector<std::string>()> AndRoots(std::function<std::vector<std::string>()> first,
                                                   std::function<std::vector<Place>()> more) {
  return [first = std::move(first), more = std::move(more)] {
    std::vector<std::string> r = first();
    // The added places pass through Roots, so those with an empty anchor add nothing.
    for (const std::string& p : Roots(more())) r.push_back(p);
    return r;
  };
}

// This platform's places beside the Mac's, and the words of the categories
// whose text names a Mac's place. Categories of what this system does not
// have (Mail's downloads, iPhone firmware and backups, Time Machine) are
// not offered at all: an empty row, or one asking for access, would say
// they had been looked for.
void AddLinuxPlaces(std::vector<spec>& s) {
  // The removal runs before the loop, so the dropped ids are never wrapped.
  std::erase_if(s, [](const spec& c) {
    return c.id == "mail" || c.id == "ios_updates" || c.id == "ios_backups" || c.id == "tm_snapshots";
  });
  for (spec& c : s) {
    if (c.id == "user_logs") {
      // AndThen takes the current scan by value, so the old scan lives on inside the new one
      // rather than calling itself.
      c.scan = AndThen(c.scan, LinuxUserLogs);
      // ~/.xsession-errors.old lies in the home folder itself.
      c.roots = AndRoots(c.roots, [] { return std::vector<Place>{XdgStatePlace(), XdgCachePlace(), HomePlace("")}; });
    } else if (c.id == "caches") {
      c.scan = AndThen(c.scan, XdgCaches);
      c.roots = AndRoots(c.roots, [] { return std::vector<Place>{XdgCachePlace()}; });
    } else if (c.id == "trash") {
      c.scan = AndThen(c.scan, FreedesktopTrash);
      c.roots = AndRoots(c.roots, TrashPlaces);
      // Only the Trash has companions; CleanWith removes each one that lies within the roots after
      // its item, and counts the item as removed only when they are gone too.
      c.companions = TrashCompanions;
    } else if (c.id == "crash_reports") {
      c.desc = "Reports saved when apps crash or hang.";
    } else if (c.id == "installers") {
      c.desc = "Installer packages, AppImages and disk images in Downloads older than a week. Usually installed "
               "long ago.";
    } else if (c.id == "system_caches") {
      c.scan = AndThen(c.scan, AptArchives);
      c.roots = AndRoots(c.roots, [] { return std::vector<Place>{SystemPlace("var/cache/apt/archives")}; });
      c.desc = "Packages apt downloaded to install software; it fetches them again if needed (what apt-get clean "
               "removes).";
    } else if (c.id == "system_logs") {
      c.scan = AndThen(c.scan, RotatedSystemLogs);
      c.roots = AndRoots(c.roots, [] { return std::vector<Place>{SystemPlace("var/log")}; });
      c.desc = "Logs in /var/log that were already rotated or compressed. The live ones are left alone.";
    }
  }
}

spec Make(const char* id, const char* title, const char* kind, bool selected, bool autoClean, const char* desc,
          std::function<std::vector<std::string>()> roots, std::function<Found(const base::Context&)> scan) {
  // The trailing braces leave companions empty.
  return spec{id, title, desc, kind, selected, autoClean, std::move(roots), std::move(scan), {}};
}

}  // namespace

std::vector<Place> mailPlaces() {
  return {HomePlace("Library/Containers/com.apple.mail/Data/Library/Mail Downloads"),
          HomePlace("Library/Mail Downloads")};
}

// Unlike Roots, places with an empty anchor are not filtered here.
std::vector<std::string> MailDownloadDirs() {
  std::vector<std::string> r;
  for (const Place& p : mailPlaces()) r.push_back(p.path());
  return r;
}

// Built afresh on each call, so wrapping by AddLinuxPlaces never touches another caller's
// catalogue.
std::vector<spec> specs() {
  std::vector<spec> s;
  s.push_back(Make("user_logs", "Log files", "safe", true, true,
                   "Diagnostic logs apps write as they run. Nothing reads them once they’re old.",
                   [] { return Roots({HomePlace("Library/Logs")}); }, UserLogs));
  s.push_back(Make("crash_reports", "Crash reports", "safe", true, true,
                   "Reports saved when apps crash or hang, including ones synced from your iPhone.",
                   [] {
                     return Roots({HomePlace("Library/Logs/DiagnosticReports"),
                                   HomePlace("Library/Logs/CrashReporter")});
                   },
                   CrashReports));
  s.push_back(Make("temp", "Temporary files", "safe", true, true,
                   "Leftovers in your temporary folder older than 3 days. Apps that crash or quit early leave "
                   "these behind.",
                   [] { return Roots({TempPlace()}); }, Temp));
  s.push_back(Make("caches", "App caches", "safe", true, false,
                   "Files apps keep to load faster. They rebuild what they need; quit big apps first for best "
                   "results.",
                   [] { return Roots({HomePlace("Library/Caches")}); }, Caches));
  s.push_back(Make("trash", "Trash", "safe", true, false, "Files you’ve already moved to the Trash.",
                   [] { return Roots({HomePlace(".Trash")}); }, Trash));
  s.push_back(Make("installers", "Old installers", "review", false, false,
                   "Disk images and installer packages in Downloads older than a week. Usually installed long "
                   "ago.",
                   [] { return Roots({DownloadsPlace()}); }, Installers));
  s.push_back(Make("mail", "Mail attachments", "safe", true, false,
                   "Copies of attachments Mail saved when you opened or previewed them. The originals stay in "
                   "your email.",
                   [] { return Roots(mailPlaces()); }, Mail));
  s.push_back(Make("ios_updates", "iPhone & iPad updates", "safe", true, true,
                   "Firmware files downloaded to update your devices. Finder downloads them again if needed.",
                   [] { return Roots({HomePlace("Library/iTunes")}); }, IosUpdates));
  s.push_back(Make("ios_backups", "iPhone & iPad backups", "review", false, false,
                   "Local device backups. Keep the newest one for each device you still use.",
                   [] { return Roots({BackupPlace()}); }, IosBackups));
  s.push_back(Make("system_caches", "System caches", "admin", false, false,
                   "Caches shared by all users in /Library/Caches (Apple’s own are left alone).",
                   [] { return Roots({SystemPlace("Library/Caches")}); }, SystemCaches));
  s.push_back(Make("system_logs", "System logs", "admin", false, false,
                   "Logs in /Library/Logs and archived (already rotated) logs in /var/log.",
                   [] { return Roots({SystemPlace("Library/Logs"), SystemPlace("private/var/log")}); },
                   SystemLogs));
  // No roots: CleanWith skips the within() test for tm_snapshots, whose items are snapshot names
  // rather than paths.
  s.push_back(Make("tm_snapshots", "Time Machine local snapshots", "admin", false, false,
                   "Hourly snapshots macOS keeps on this disk between backups. Their space shows as “purgeable”.",
                   [] { return std::vector<std::string>(); }, Snapshots));
  // Runs after all specs are made, so it finds them by id.
  if (base::OnLinux()) AddLinuxPlaces(s);
  return s;
}

std::vector<Item> dropSmall(std::vector<Item> items, int64_t min) {
  // An item of exactly min bytes stays: only strictly smaller ones are erased.
  std::erase_if(items, [&](const Item& it) { return it.Bytes < min; });
  return items;
}

bool within(const std::string& path, const std::vector<std::string>& roots) {
  // A path with "..", "." or doubled slashes could pass a prefix test and
  // still lead out; only a path already in its clean form is judged.
  if (path.empty() || path.front() != '/' || base::CleanPath(path) != path) return false;
  for (const std::string& raw : roots) {
    if (raw.empty() || raw.front() != '/') continue;
    std::string root = base::CleanPath(raw);
    // A root of "/" is its own prefix; "/a" becomes "/a/", so "/ab/x" is not taken as inside "/a".
    std::string prefix = root == "/" ? root : root + "/";
    // The length test is strict, so the root itself is never within: "/a/" is a prefix of "/a/x",
    // but "/a" is not inside "/a".
    if (path.size() > prefix.size() && path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace halvora::sysclean
