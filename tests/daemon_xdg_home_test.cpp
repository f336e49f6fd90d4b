// The disk tools on a Linux home laid out by its user: the XDG base folders
// moved away from ~/.cache and the rest, user folders renamed by
// user-dirs.dirs ("Dokumente"), a link in the Trash to a big file, and old
// access times that a scan must not renew. The daemon is started as a
// process with those variables set; everything is checked in its answers
// and on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "home_files.h"
#include "running_daemon.h"
#include "walk/testing/tree.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
namespace wt = walk::testing;

// A folder holding one file of exactly bytes allocated (fallocate: quick
// and counted the way the tools count, in blocks).
void Allocated(const std::string& dir, int64_t bytes) {
  wt::Dir(dir);
  int fd = ::open((dir + "/blob").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << dir;
  ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
  ::close(fd);
}


json SystemScan(const RunningDaemon& d) {
  json scan;
  EXPECT_TRUE(Eventually([&] {
    scan = d.Call("POST", "/api/system/scan").json;
    scan = d.Call("GET", "/api/system/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>() && scan["result"].is_object();
  })) << scan.dump();
  return scan["result"];
}

// Item path to its bytes in one System Junk category.

int64_t DiskBytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

TEST(DaemonXdgHome, TheToolsFollowTheXdgFoldersAndTheUsersOwnFolderNames) {
  RunningDaemon d("hv-xdg-home-");
  const std::string h = d.home_;
  const std::string cache = h + "/.var/cache", config = h + "/settings", state = h + "/.var/state";
  const std::string data = d.root_ + "/userdata";  // outside the home altogether
  wt::File(config + "/user-dirs.dirs",
           "# written by xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/Downloads/Browser\"\n"
           "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
           "XDG_PICTURES_DIR=\"" + d.root_ + "/elsewhere\"\n");
  // The uv cache where XDG_CACHE_HOME puts it is the Developer page's;
  // a browser's cache beside it is an app cache.
  const std::string uv = cache + "/uv";
  Allocated(uv + "/archive-v0", 50 << 20);
  const std::string browser = cache + "/mozilla";
  wt::Sized(browser + "/firefox/cache2/entries/0A1B", 400000);
  const std::string log = wt::Sized(state + "/editor/editor.log.1", 30000);
  const std::string trashed = wt::Sized(data + "/Trash/files/old.txt", 9000);
  wt::Sized(data + "/Trash/info/old.txt.trashinfo", 60);
  // Duplicates in the renamed documents folder and the moved downloads.
  const std::string content(2 << 20, 'd');
  const std::string doc = wt::File(h + "/Dokumente/Vertrag.pdf", content);
  const std::string copy = wt::File(h + "/Downloads/Browser/Vertrag (1).pdf", content);
  const std::string deb = wt::Sized(h + "/Downloads/Browser/tool_1.0_amd64.deb", 120000);
  Age(deb, 10);
  // Folders with the English names that user-dirs.dirs no longer names.
  wt::File(h + "/Documents/Vertrag.pdf", content);
  const std::string oldDeb = wt::Sized(h + "/Downloads/other_1.0_amd64.deb", 120000);
  Age(oldDeb, 10);
  ASSERT_TRUE(d.Start({{"XDG_CACHE_HOME", cache},
                       {"XDG_CONFIG_HOME", config},
                       {"XDG_DATA_HOME", data},
                       {"XDG_STATE_HOME", state}},
                      false));

  // Developer page: the uv cache, shown where it is.
  const json dev = Settle(d, "/api/dev/scan");
  json uvItem;
  for (const json& it : dev["result"]["items"])
    if (it["path"] == uv) uvItem = it;
  ASSERT_TRUE(uvItem.is_object()) << dev.dump();
  EXPECT_EQ(uvItem["kind"], "cache");
  EXPECT_EQ(uvItem["rel_path"], "~/.var/cache/uv");
  EXPECT_EQ(uvItem["bytes"], DiskBytes(uv) + DiskBytes(uv + "/archive-v0") + DiskBytes(uv + "/archive-v0/blob"));

  // System Junk: every place under its variable, the uv cache not twice.
  const json junk = SystemScan(d);
  std::set<std::string> caches;
  for (const auto& [path, bytes] : Items(junk, "caches")) caches.insert(path);
  EXPECT_EQ(caches, std::set<std::string>{browser}) << junk.dump();
  EXPECT_TRUE(Items(junk, "user_logs").contains(log)) << junk.dump();
  EXPECT_TRUE(Items(junk, "trash").contains(trashed)) << junk.dump();
  std::set<std::string> installers;
  for (const auto& [path, bytes] : Items(junk, "installers")) installers.insert(path);
  EXPECT_EQ(installers, std::set<std::string>{deb}) << "the downloads folder is the one user-dirs.dirs names";

  // Duplicates look in the user's folders as named; Documents is no longer one.
  const json dupes = Settle(d, "/api/dupes/scan");
  std::set<std::string> roots;
  for (const json& r : dupes["result"]["roots"]) roots.insert(r);
  EXPECT_TRUE(roots.contains(h + "/Dokumente") && roots.contains(h + "/Schreibtisch") &&
              roots.contains(h + "/Downloads/Browser"))
      << dupes.dump();
  EXPECT_FALSE(roots.contains(h + "/Documents") || roots.contains(h + "/Downloads")) << dupes.dump();
  for (const std::string& r : roots) EXPECT_TRUE(r.starts_with(h + "/")) << "a folder outside the home: " << r;
  ASSERT_EQ(dupes["result"]["groups"].size(), 1u) << dupes.dump();
  std::set<std::string> files;
  for (const json& f : dupes["result"]["groups"][0]["files"]) files.insert(f["path"]);
  EXPECT_EQ(files, (std::set<std::string>{doc, copy}));

  // The drive's watched folders start as the user's own.
  const json settings = d.Call("GET", "/api/settings").json;
  EXPECT_EQ(settings["watched_folders"],
            json::array({h + "/Dokumente", h + "/Downloads/Browser", h + "/Schreibtisch"}))
      << settings.dump();

  // Cleaning the uv cache removes it there, and only it.
  auto clean = d.Call("POST", "/api/dev/clean", json{{"paths", {uv}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.json["removed"], 1) << clean.body;
  EXPECT_FALSE(wt::Exists(uv));
  EXPECT_TRUE(wt::Exists(browser));
}

TEST(DaemonXdgHome, ATrashedLinkIsCountedAndRemovedAsALink) {
  RunningDaemon d("hv-xdg-trash-");
  const std::string h = d.home_;
  const std::string big = h + "/Videos/holiday.mkv";
  Allocated(h + "/Videos", 8 << 20);
  ASSERT_EQ(::rename((h + "/Videos/blob").c_str(), big.c_str()), 0);
  const std::string trash = h + "/.local/share/Trash";
  const std::string link = wt::Link(trash + "/files/holiday.mkv", big);
  const std::string note = wt::File(trash + "/info/holiday.mkv.trashinfo",
                                    "[Trash Info]\nPath=" + h + "/holiday.mkv\nDeletionDate=2026-01-05T10:15:30\n");
  ASSERT_TRUE(d.Start({}, false));

  const json before = SystemScan(d);
  const auto items = Items(before, "trash");
  ASSERT_TRUE(items.contains(link)) << before.dump();
  EXPECT_EQ(items.at(link), DiskBytes(link) + DiskBytes(note)) << "the link's own size, not its target's";
  EXPECT_LT(items.at(link), 1 << 20);

  auto clean = d.Call("POST", "/api/system/clean", json{{"categories", {"trash"}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.json["errors"], json::array()) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"], items.at(link)) << clean.body;
  struct stat st {};
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is gone";
  EXPECT_FALSE(wt::Exists(note));
  ASSERT_EQ(::stat(big.c_str(), &st), 0) << "what it led to stays";
  EXPECT_EQ(st.st_size, 8 << 20);
}

// XDG variables that would make the user's own files junk: the cache folder
// set to the home, and a data folder outside the home that is swapped for a
// link to another folder between the scan and the clean.
TEST(DaemonXdgHome, NoVariableMakesTheUsersFilesOrALinksTargetJunk) {
  RunningDaemon d("hv-xdg-swap-");
  const std::string h = d.home_;
  const std::string thesis = wt::Sized(h + "/Documents/thesis.pdf", 900000);
  const std::string browser = h + "/.cache/chromium";
  wt::Sized(browser + "/blob", 400000);
  const std::string data = d.root_ + "/xd";
  const std::string trashed = wt::Sized(data + "/Trash/files/old.txt", 9000);
  wt::Sized(data + "/Trash/info/old.txt.trashinfo", 60);
  const std::string victim = wt::Sized(d.root_ + "/victim/Trash/files/old.txt", 9000);
  const std::string victimNote = wt::Sized(d.root_ + "/victim/Trash/info/old.txt.trashinfo", 60);
  ASSERT_TRUE(d.Start({{"XDG_CACHE_HOME", h}, {"XDG_DATA_HOME", data}}, false));

  const json junk = SystemScan(d);
  std::set<std::string> caches;
  for (const auto& [path, bytes] : Items(junk, "caches")) caches.insert(path);
  EXPECT_EQ(caches, std::set<std::string>{browser}) << "the home is no cache folder: " << junk.dump();
  ASSERT_TRUE(Items(junk, "trash").contains(trashed)) << junk.dump();

  ASSERT_EQ(::rename(data.c_str(), (data + "-real").c_str()), 0);
  wt::Link(data, d.root_ + "/victim");
  auto clean = d.Call("POST", "/api/system/clean", json{{"categories", {"caches", "trash"}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_TRUE(wt::Exists(victim) && wt::Exists(victimNote)) << "removed through the link: " << clean.body;
  EXPECT_TRUE(wt::Exists(data + "-real/Trash/files/old.txt")) << clean.body;
  EXPECT_TRUE(wt::Exists(thesis));
  EXPECT_FALSE(wt::Exists(browser)) << "the real cache still goes: " << clean.body;
}

// TMPDIR or an XDG variable naming the home through a link, or a folder
// above it: the user's folders are never offered as temporary files, caches
// or logs, and the weekly clean's categories remove none of them.
TEST(DaemonXdgHome, NoVariableNamingTheHomeMakesItsFoldersJunk) {
  struct Case {
    const char* variable;
    const char* names;  // "home", "link" (a link to the home) or "above" (the folder holding it)
  } cases[] = {{"TMPDIR", "home"},         {"TMPDIR", "link"},         {"TMPDIR", "above"},
               {"XDG_CACHE_HOME", "link"}, {"XDG_STATE_HOME", "link"}, {"XDG_CACHE_HOME", "above"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " = " + c.names);
    RunningDaemon d("hv-home-var-");
    const std::string h = d.home_;
    std::vector<std::string> mine;
    for (const char* rel : {"Documents/thesis.pdf", "Pictures/cat.jpg", ".ssh/id_ed25519", "notes.log"}) {
      mine.push_back(wt::Sized(h + "/" + rel, 400000));
      Age(mine.back(), 30);
    }
    for (const char* folder : {"Documents", "Pictures", ".ssh"}) Age(h + "/" + folder, 30);
    const std::string browser = h + "/.cache/chromium";
    wt::Sized(browser + "/blob", 400000);
    std::string value = h;
    if (std::string(c.names) == "link") value = wt::Link(d.root_ + "/to-home", h);
    if (std::string(c.names) == "above") value = d.root_;
    ASSERT_TRUE(d.Start({{c.variable, value}}, false));

    const json junk = SystemScan(d);
    EXPECT_TRUE(Items(junk, "temp").empty()) << junk.dump();
    std::set<std::string> caches;
    for (const auto& [path, bytes] : Items(junk, "caches")) caches.insert(path);
    EXPECT_EQ(caches, std::set<std::string>{browser}) << junk.dump();
    EXPECT_FALSE(Items(junk, "user_logs").contains(h + "/notes.log")) << junk.dump();

    auto clean = d.Call("POST", "/api/system/clean", json{{"categories", {"temp", "caches", "user_logs"}}}.dump());
    ASSERT_EQ(clean.status, 200) << clean.body;
    for (const std::string& p : mine) EXPECT_TRUE(wt::Exists(p)) << p << " removed: " << clean.body;
  }
}

// Whether reading this file system renews an old access time at all
// (relatime does for a time older than a day; noatime never does).
bool ReadingRenewsAccessTimes(const std::string& dir) {
  const std::string probe = wt::File(dir + "/probe", "probe");
  Age(probe, 400);
  struct stat before {}, after {};
  ::stat(probe.c_str(), &before);
  int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  char c;
  const bool read = fd >= 0 && ::read(fd, &c, 1) == 1;
  if (fd >= 0) ::close(fd);
  ::stat(probe.c_str(), &after);
  ::unlink(probe.c_str());
  return read && after.st_atim.tv_sec != before.st_atim.tv_sec;
}

TEST(DaemonXdgHome, ScansLeaveAccessTimesAsTheyWere) {
  RunningDaemon d("hv-xdg-atime-");
  const std::string h = d.home_;
  if (!ReadingRenewsAccessTimes(d.root_))
    GTEST_SKIP() << "this file system does not renew access times on reading (noatime)";
  const std::string content(3 << 20, 'a');
  const std::vector<std::string> files = {wt::File(h + "/Documents/report.pdf", content),
                                          wt::File(h + "/Downloads/report (1).pdf", content),
                                          wt::File(h + "/Desktop/report copy.pdf", content)};
  // Folders are read too (their names): theirs stay as well.
  const std::vector<std::string> folders = {h + "/Documents", h + "/Downloads", h + "/Desktop"};
  std::map<std::string, time_t> atimes;
  for (const std::string& p : files) Age(p, 400);
  for (const std::string& p : folders) Age(p, 400);
  for (const std::string& p : files) atimes[p] = 0;
  for (const std::string& p : folders) atimes[p] = 0;
  for (auto& [p, t] : atimes) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    t = st.st_atim.tv_sec;
  }
  ASSERT_TRUE(d.Start({}, false));

  const json dupes = Settle(d, "/api/dupes/scan");
  ASSERT_EQ(dupes["result"]["groups"].size(), 1u) << dupes.dump();
  EXPECT_EQ(dupes["result"]["groups"][0]["files"].size(), 3u) << "every copy was read through";
  const json map = Settle(d, "/api/spacemap");
  for (const auto& [p, t] : atimes) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, t) << p << " was read as if used";
  }
}


// The small reads of every disk tool (user-dirs.dirs, autostart entries,
// unit files, an app's Info.plist, the folders each one lists) leave every
// access time in the home as it was. Everything is made 400 days old, so a
// read would renew it even under relatime.
TEST(DaemonXdgHome, TheToolsSmallReadsLeaveAccessTimesAsTheyWere) {
  RunningDaemon d("hv-small-reads-");
  const std::string h = d.home_;
  if (!ReadingRenewsAccessTimes(d.root_))
    GTEST_SKIP() << "this file system does not renew access times on reading (noatime)";
  wt::File(h + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  wt::File(h + "/.config/autostart/notes.desktop",
           "[Desktop Entry]\nType=Application\nName=Notes\nExec=/bin/sleep 600\n");
  wt::File(h + "/.config/systemd/user/sync.service", "[Service]\nExecStart=/bin/sleep 600\n");
  wt::Dir(h + "/.config/systemd/user/default.target.wants");
  wt::Link(h + "/.config/systemd/user/default.target.wants/sync.service", h + "/.config/systemd/user/sync.service");
  wt::File(h + "/Applications/Editor.app/Contents/Info.plist",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.acme.editor</string>"
           "<key>CFBundleShortVersionString</key><string>2.0</string></dict></plist>\n");
  wt::Sized(h + "/Applications/Editor.app/Contents/MacOS/editor", 40000);
  wt::Sized(h + "/Library/Application Support/com.acme.editor/state", 30000);
  wt::Sized(h + "/Downloads/tool_1.0_amd64.deb", 120000);
  wt::Sized(h + "/.cache/chromium/blob", 400000);
  wt::Sized(h + "/.local/state/editor/editor.log.1", 3000);
  wt::File(h + "/Projects/web/package.json", "{}");
  wt::Sized(h + "/Projects/web/node_modules/dep/index.js", 50000);
  wt::File(d.sys_ + "/etc/xdg/autostart/applet.desktop",
           "[Desktop Entry]\nType=Application\nName=Applet\nExec=/bin/true\n");

  // Every entry of the home and the system root, listed before any is aged
  // (listing a folder renews its own time).
  std::vector<std::string> entries;
  for (const std::string& top : {h, d.sys_})
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) entries.push_back(e.path());
  auto atime = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_atim.tv_sec : time_t{-1};
  };
  std::map<std::string, time_t> before;
  for (const std::string& p : entries) Age(p, 400);
  for (const std::string& p : entries) before[p] = atime(p);
  ASSERT_TRUE(d.Start({{"HV_TOOL_PATH", "systemctl=/bin/false"}}, false));

  SystemScan(d);
  Settle(d, "/api/apps/scan");
  ASSERT_EQ(d.Call("GET", "/api/dev/scan?refresh=1").status, 200);
  Settle(d, "/api/dev/scan");
  json startup = d.Call("GET", "/api/startup").json;
  ASSERT_TRUE(startup["items"].is_array()) << startup.dump();
  EXPECT_GE(startup["items"].size(), 3u) << "the entries and the unit were read: " << startup.dump();
  std::vector<std::string> renewed;
  for (const auto& [p, t] : before)
    if (atime(p) != t) renewed.push_back(p);
  EXPECT_TRUE(renewed.empty()) << "read as if used: " << json(renewed).dump(1);
}

}  // namespace
}  // namespace halvora::testing
