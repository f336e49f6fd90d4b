// What single categories ask of the machine beyond a listing: the user's
// temporary folder, a tree's newest time, Mail's attachment names, a backup's
// device name, the local snapshots, the free space and Finder.
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/files.h"
#include "base/xdg_places.h"
#include "cmdrun/runner.h"
#include "plist/reader.h"
#include "sysclean/catalogue.h"
#include "walk/walk.h"

namespace halvora::sysclean {
namespace {

// Leading and trailing whitespace is stripped by narrowing the view, so the result points into the
// caller's storage and must not outlive it. The unsigned char cast keeps isspace defined for bytes
// above 127.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "2024-05-03-101530" in the local time zone; 0 when it is not one.
int64_t SnapshotTime(const std::string& text) {
  // Only four digits, dash, two digits, dash, two digits, dash, six digits is accepted: seventeen
  // characters with dashes at positions 4, 7 and 10. Any other length or character gives 0.
  if (text.size() != 17) return 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? text[i] != '-' : !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  }
  std::tm tm{};
  tm.tm_year = std::atoi(text.substr(0, 4).c_str()) - 1900;
  tm.tm_mon = std::atoi(text.substr(5, 2).c_str()) - 1;
  tm.tm_mday = std::atoi(text.substr(8, 2).c_str());
  tm.tm_hour = std::atoi(text.substr(11, 2).c_str());
  tm.tm_min = std::atoi(text.substr(13, 2).c_str());
  tm.tm_sec = std::atoi(text.substr(15, 2).c_str());
  // A value of -1 lets mktime decide from the local zone whether summer time applies, so the
  // result is the instant the local clock showed.
  tm.tm_isdst = -1;
  // The fields are copied before mktime rewrites tm, so an out-of-range value can be caught
  // afterwards. For example, a month of 13 comes back as month 0 of the next year and fails the
  // month comparison.
  const std::tm asked = tm;
  std::time_t t = std::mktime(&tm);
  // mktime gives -1 when the time cannot be represented, and that is read as no time.
  if (t == static_cast<std::time_t>(-1)) return 0;
  // mktime normalises a 31 June or a 61st second into another date.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon || tm.tm_min != asked.tm_min ||
      tm.tm_sec != asked.tm_sec)
    return 0;
  return static_cast<int64_t>(t);
}

// The Trash is emptied by scripting Finder through osascript rather than by removing its files
// here. A runner that cannot start the tool, a refused automation and any other failing exit each
// produce their own message.
base::Status FinderEmptiesTrash() {
  cmdrun::Command c;
  c.argv = {cmdrun::ToolPath("/usr/bin/osascript"), "-e", "tell application \"Finder\" to empty trash"};
  auto r = cmdrun::DefaultRunner()->Run(c);
  if (!r) return base::Fail(r.error().message());
  if (r->ok()) return {};
  // Output and error text are joined and trimmed, so the refusal markers are found whichever
  // stream carries them. An empty result falls back to the runner's own description of the exit.
  std::string combined = r->out + r->err;
  std::string out(Trim(combined));
  // Either marker is taken as Finder automation being refused, and the message then names the
  // setting that grants it.
  if (out.find("-1743") != std::string::npos || out.find("Not authorized") != std::string::npos)
    return base::Fail("allow Halvora to control Finder (System Settings › Privacy & Security › Automation)");
  return base::Fail(out.empty() ? r->Describe() : out);
}

// Free space is available blocks times fragment size on the home's file system. An empty or
// relative home, or a failing statvfs, gives 0.
int64_t HomeFreeBytes() {
  std::string h = home ? home() : std::string();
  if (h.empty() || h.front() != '/') return 0;
  struct statvfs sv {};
  if (::statvfs(h.c_str(), &sv) != 0) return 0;
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

}  // namespace

// Both hooks are held as replaceable functions; the defaults above serve until something assigns
// another.
std::function<int64_t()> freeBytes = HomeFreeBytes;
std::function<base::Status()> emptyTrashWithFinder = FinderEmptiesTrash;

// TMPDIR is resolved through realpath first, so a link is judged by the folder it leads to. The
// result is used only if it is an absolute directory owned by the effective user. An unset or
// empty variable gives an empty string.
std::string defaultTempDir() {
  const char* env = std::getenv("TMPDIR");
  if (!env || !*env) return {};
  char buf[PATH_MAX];
  std::string dir = ::realpath(env, buf) ? std::string(buf) : std::string();
  if (dir.empty() || dir.front() != '/') return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // The 022 mask catches group and other write bits: 0700 and 0755 pass, while 0770 and 01777
  // fail.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return {};
  // The home (or a folder above it) is no place of temporary files, whatever
  // the variable says: its children are the user's own folders.
  if (base::HoldsHome(dir, home ? home() : std::string())) return {};
  return base::CleanPath(dir);
}

// This is the newest modification time, in seconds, over every entry the walk reports, staying on
// one file system. Entries whose stat failed are skipped, and 0 means no time was read.
int64_t newestModified(const std::string& path) {
  int64_t newest = 0;
  walk::Options o;
  o.one_file_system = true;
  walk::Walk(path, o, [&](const walk::Entry& e) {
    if (e.stat_err == 0 && e.st.st_mtim.tv_sec > newest) newest = e.st.st_mtim.tv_sec;
    return walk::Action::kContinue;
  });
  return newest;
}

std::string attachmentNames(const std::string& path) {
  std::string names;
  int found = 0;
  walk::Walk(path, {}, [&](const walk::Entry& e) {
    if (!e.ok() || e.IsDir()) return walk::Action::kContinue;
    // For the walk's root entry, the name is cut from the last component of the path instead of
    // being taken from e.name.
    std::string name = e.depth == 0 ? e.path.substr(e.path.rfind('/') + 1) : e.name;
    if (name == ".DS_Store") return walk::Action::kContinue;
    if (!names.empty()) names += ", ";
    names += name;
    // At most three file names are collected, in the walk's order, skipping folders and .DS_Store;
    // kStop ends the walk as soon as the third is added.
    return ++found == 3 ? walk::Action::kStop : walk::Action::kContinue;
  });
  return names;
}

// The string value is trimmed, so a name stored with padding spaces comes back without them.
std::string plistString(const std::string& path, const std::string& key) {
  return std::string(Trim(plist::StringInFile(path, key)));
}

// tmutil lists the snapshots of / and the context's stop is passed to the runner. Each line
// starting with the prefix becomes an item whose path is tmsnapshot: plus the date part. Its size
// is left at 0 and its time comes from SnapshotTime. Header lines are skipped.
base::Result<std::vector<Item>> localSnapshots(const base::Context& ctx) {
  cmdrun::Command c;
  c.argv = {cmdrun::ToolPath("/usr/bin/tmutil"), "listlocalsnapshots", "/"};
  auto r = cmdrun::DefaultRunner()->Run(c, ctx.stop);
  if (!r) return base::Fail(r.error());
  if (!r->ok()) return base::Fail(r->AsStatus().error());
  std::vector<Item> items;
  std::string_view out = r->out;
  constexpr std::string_view kPrefix = "com.apple.TimeMachine.";
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = Trim(out.substr(0, nl));
    // A last line with no newline is still read, because npos takes the rest and out is then
    // emptied to end the loop.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.starts_with(kPrefix)) continue;
    std::string date(line.substr(kPrefix.size()));
    // The .local suffix is cut so the date part has exactly the seventeen characters SnapshotTime
    // expects.
    if (date.ends_with(".local")) date.resize(date.size() - 6);
    items.push_back({"tmsnapshot:" + date, std::string(line), 0, SnapshotTime(date), ""});
  }
  return items;
}

// A first Mail place that does not exist counts as readable (true). A place that fails to open for
// any other reason, or a first readdir that fails with errno set, counts as unreadable.
bool ProbeMail() {
  auto places = mailPlaces();
  int err = 0;
  int fd = OpenPlace(places.front(), &err);
  if (fd < 0) return err == ENOENT;
  base::KeepAccessTime(fd);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  // errno is cleared because readdir returns null both at the end of the folder and on error; only
  // a set errno tells the two apart.
  errno = 0;
  bool ok = ::readdir(d) != nullptr || errno == 0;
  ::closedir(d);
  return ok;
}

}  // namespace halvora::sysclean
