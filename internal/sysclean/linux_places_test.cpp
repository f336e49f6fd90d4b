// The catalogue on a fake Linux home built like a real one: a browser's and
// an editor's caches, a freedesktop Trash with its notes, logs rotated the
// ways logrotate and apps rotate them, installers in Downloads, and as root
// apt's packages and /var/log's rotated logs under the fake system root;
// then a clean that takes both halves of a trashed file, and the Mac table,
// which knows none of these places.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <map>
#include <set>

#include "base/platform_kind.h"
#include "devclean/admin_prompt.h"
#include "devclean/home.h"
#include "sysclean/catalogue.h"
#include "sysclean/testing/fake_machine.h"
#include "walk/testing/child.h"

namespace halvora::sysclean {
namespace {

using testing::Allocated;
using testing::FakeMachine;
using testing::Find;
using testing::kDay;
using testing::SetTime;
namespace wt = walk::testing;

std::set<std::string> Paths(const Category* c, const std::string& below) {
  std::set<std::string> n;
  if (c)
    for (const Item& it : c->Items) n.insert(it.Path.substr(below.size() + 1));
  return n;
}

// A program holding a file open (or working in a folder) while it lives:
// a forked child, so /proc shows another process than the scanning one.
class Holder {
 public:
  explicit Holder(const std::string& path, bool cwd = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (cwd ? ::chdir(path.c_str()) != 0 : ::open(path.c_str(), O_RDONLY) < 0) ::_exit(1);
      for (;;) ::pause();
    }
    // Give it the moment it needs to open the file before the scan looks.
    for (int i = 0; i < 200 && !Holds(path, cwd); ++i) ::usleep(5000);
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  bool Holds(const std::string& path, bool cwd) const {
    char buf[4096];
    if (cwd) {
      ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/cwd").c_str(), buf, sizeof buf);
      return n > 0 && std::string(buf, static_cast<size_t>(n)) == path;
    }
    for (int fd = 3; fd < 16; ++fd) {
      ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)) == path) return true;
    }
    return false;
  }
  pid_t pid_ = -1;
};

class LinuxPlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_.ok());
    saved_ = base::platformKind;
    base::platformKind = [] { return base::PlatformKind::kLinux; };
    asAdmin = [] { return true; };
  }
  void TearDown() override { base::platformKind = saved_; }
  std::string Old(const std::string& path, int64_t days) {
    SetTime(path, m_.now() - days * kDay);
    return path;
  }
  FakeMachine m_;
  std::function<base::PlatformKind()> saved_;
};

TEST_F(LinuxPlacesTest, EachCategoryFindsWhatALinuxHomeKeeps) {
  const std::string h = m_.home(), r = m_.root();
  // Caches: one item per application folder, over the 256 KiB floor; ours,
  // a developer tool's (left to the developer cleaner) and one in use stay.
  m_.HomeFile(".cache/mozilla/firefox/abc.default/cache2/entries/A1", 600000);
  m_.HomeFile(".cache/vscode-cpptools/ipch/x.ipch", 400000);
  m_.HomeFile(".cache/fontconfig/tiny", 1000);
  m_.HomeFile(".cache/halvora/launchctl.json", 300000);
  m_.HomeFile(".cache/uv/wheels/w", 300000);
  m_.HomeFile(".cache/chromium/Default/Cache/data_0", 300000);
  const std::string openCache = m_.HomeFile(".cache/thumbnails/large/t.png", 300000);
  skipCaches = [h] { return std::set<std::string>{h + "/.cache/uv"}; };
  // Logs: any depth under ~/.local/state, the top of ~/.cache, the session's
  // old errors; not a log being written nor one inside an app's cache.
  m_.HomeFile(".local/state/nvim/log", 100);
  m_.HomeFile(".local/state/nvim/lsp.log", 5000);
  m_.HomeFile(".local/state/app/logs/app.log.1", 5000);
  m_.HomeFile(".local/state/app/logs/app.log.2.gz", 5000);
  m_.HomeFile(".local/state/app/data.db", 5000);
  const std::string liveLog = m_.HomeFile(".local/state/app/logs/app.log", 5000);
  m_.HomeFile(".cache/updater.log", 5000);
  // Written by the scanning process itself, as the daemon's standard error is.
  const std::string ownLog = m_.HomeFile(".cache/halvora-daemon.log", 5000);
  m_.HomeFile(".xsession-errors.old", 5000);
  m_.HomeFile(".xsession-errors", 5000);
  // The Trash: a file and a folder with their notes, a note whose file is gone.
  m_.HomeFile(".local/share/Trash/files/report.pdf", 70000);
  m_.HomeFile(".local/share/Trash/info/report.pdf.trashinfo", 60);
  m_.HomeFile(".local/share/Trash/files/old project/main.c", 9000);
  m_.HomeFile(".local/share/Trash/info/old project.trashinfo", 60);
  m_.HomeFile(".local/share/Trash/info/gone.txt.trashinfo", 60);
  // Installers a week and a day old, packed or not; notes and fresh ones stay.
  for (const char* n : {"chrome_amd64.deb", "tool-1.2.x86_64.rpm", "Obsidian-1.5.AppImage", "app.flatpakref",
                        "NVIDIA-Linux.run", "Editor.AppImage.tar.gz", "ubuntu.iso"})
    Old(m_.HomeFile(std::string("Downloads/") + n), 8);
  Old(m_.HomeFile("Downloads/notes.deb.txt"), 8);
  m_.HomeFile("Downloads/fresh.deb");
  // As root: apt's packages and /var/log's rotated logs, never the live ones.
  m_.RootFile("var/cache/apt/archives/curl_8.0_amd64.deb", 70000);
  m_.RootFile("var/cache/apt/archives/lock", 0);
  m_.RootFile("var/cache/apt/archives/partial/half.deb", 100);
  for (const char* f : {"syslog.1", "syslog.2.gz", "apt/history.log.1.gz", "Xorg.0.log.old", "dpkg.log-20260101",
                        "syslog", "auth.log", "apt/history.log", "journal/abc/system.journal", "btmp"})
    m_.RootFile(std::string("var/log/") + f, 100);

  Holder cacheUser(openCache);
  Holder logWriter(liveLog);
  const int ownWriter = ::open(ownLog.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(ownWriter, 0);
  auto res = Scan(base::Context::Background());
  ::close(ownWriter);

  EXPECT_EQ(Paths(Find(*res, "caches"), h),
            (std::set<std::string>{".cache/mozilla", ".cache/vscode-cpptools", ".cache/chromium"}));
  EXPECT_EQ(Paths(Find(*res, "user_logs"), h),
            (std::set<std::string>{".local/state/nvim/lsp.log", ".local/state/app/logs/app.log.1",
                                   ".local/state/app/logs/app.log.2.gz", ".cache/updater.log",
                                   ".xsession-errors.old"}));
  EXPECT_EQ(Paths(Find(*res, "trash"), h),
            (std::set<std::string>{".local/share/Trash/files/report.pdf", ".local/share/Trash/files/old project",
                                   ".local/share/Trash/info/gone.txt.trashinfo"}));
  EXPECT_EQ(Paths(Find(*res, "installers"), h + "/Downloads"),
            (std::set<std::string>{"chrome_amd64.deb", "tool-1.2.x86_64.rpm", "Obsidian-1.5.AppImage",
                                   "app.flatpakref", "NVIDIA-Linux.run", "Editor.AppImage.tar.gz", "ubuntu.iso"}));
  EXPECT_EQ(Paths(Find(*res, "system_caches"), r), (std::set<std::string>{"var/cache/apt/archives/curl_8.0_amd64.deb"}));
  EXPECT_EQ(Paths(Find(*res, "system_logs"), r),
            (std::set<std::string>{"var/log/syslog.1", "var/log/syslog.2.gz", "var/log/apt/history.log.1.gz",
                                   "var/log/Xorg.0.log.old", "var/log/dpkg.log-20260101"}));

  // A trashed file weighs with its note: both go when it is emptied.
  const Category* trash = Find(*res, "trash");
  ASSERT_NE(trash, nullptr);
  for (const Item& it : trash->Items) {
    if (it.Name != "report.pdf") continue;
    EXPECT_EQ(it.Bytes, Allocated(h + "/.local/share/Trash/files/report.pdf") +
                            Allocated(h + "/.local/share/Trash/info/report.pdf.trashinfo"));
  }
  // The texts name this platform's places.
  const Category* sys = Find(*res, "system_logs");
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->Description.find("/Library"), std::string::npos) << sys->Description;
}

// The XDG variables move the places; one inside the home is reached from
// the home as its default is, so a link on the way there is not followed,
// and a link in the Trash is the link alone.
TEST_F(LinuxPlacesTest, XdgPlacesAreFollowedWithoutLinksOnTheWayAndATrashedLinkIsItself) {
  const std::string h = m_.home(), r = m_.root();
  std::map<std::string, std::string> env = {{"XDG_CACHE_HOME", h + "/.var/cache"},
                                            {"XDG_STATE_HOME", h + "/linked/state"},
                                            {"XDG_DATA_HOME", r + "/share"}};
  devclean::xdgVariable = [&env](const std::string& n) { return env.contains(n) ? env[n] : std::string(); };
  m_.HomeFile(".var/cache/mozilla/blob", 600000);
  m_.HomeFile(".cache/chromium/blob", 600000);
  m_.RootFile("elsewhere/state/app.log.1", 5000);
  wt::Link(h + "/linked", r + "/elsewhere");
  const std::string big = m_.HomeFile("Videos/film.mkv", 900000);
  const std::string link = wt::Link(r + "/share/Trash/files/film.mkv", big);
  const std::string note = m_.RootFile("share/Trash/info/film.mkv.trashinfo", 60);
  auto res = Scan(base::Context::Background());
  EXPECT_EQ(Paths(Find(*res, "caches"), h), std::set<std::string>{".var/cache/mozilla"});
  EXPECT_EQ(Find(*res, "user_logs"), nullptr) << "the state folder lies behind a link";
  const Category* trash = Find(*res, "trash");
  ASSERT_NE(trash, nullptr);
  ASSERT_EQ(trash->Items.size(), 1u);
  EXPECT_EQ(trash->Items[0].Path, link);
  EXPECT_EQ(trash->Items[0].Bytes, Allocated(link) + Allocated(note));
  devclean::xdgVariable = [](const std::string&) { return std::string(); };
}

// What the XDG variables name is the user's to set, so a value is taken as
// a place to clean only where that cannot reach past the user's own files:
// the home itself (or a folder above it) is no cache folder, and one outside
// the home is reached from "/" through folders only root or the user could
// change, and is itself no link, also when it became one after the scan.
TEST_F(LinuxPlacesTest, XdgPlacesNamingTheHomeOrALinkOrAnOpenFolderOfferNothingOfTheUsers) {
  const std::string h = m_.home(), r = m_.root();
  std::map<std::string, std::string> env;
  devclean::xdgVariable = [&env](const std::string& n) { return env.contains(n) ? env[n] : std::string(); };
  const std::string thesis = m_.HomeFile("Documents/thesis.pdf", 900000);
  m_.HomeFile(".cache/chromium/blob", 600000);
  m_.HomeFile(".local/state/app/run.log", 5000);
  m_.HomeFile("Projects/build.log", 5000);
  const std::string victim = m_.RootFile("victim/mozilla/blob", 600000);
  m_.RootFile("open/cache/mozilla/blob", 600000);
  ASSERT_EQ(::chmod((r + "/open").c_str(), 0777), 0);

  struct Case {
    std::string cache, state, caches, logs;
  };
  const Case cases[] = {
      {h, h, ".cache/chromium", ".local/state/app/run.log"},
      {h + "/", r.substr(0, r.rfind('/')), ".cache/chromium", ".local/state/app/run.log"},
      {"/", "/", ".cache/chromium", ".local/state/app/run.log"},
      {r + "/open/cache", "", "", ".local/state/app/run.log"},
  };
  for (const Case& c : cases) {
    env = {{"XDG_CACHE_HOME", c.cache}, {"XDG_STATE_HOME", c.state}};
    auto res = Scan(base::Context::Background());
    ASSERT_TRUE(res);
    std::set<std::string> caches, logs;
    if (const Category* k = Find(*res, "caches"))
      for (const Item& it : k->Items) caches.insert(it.Path.starts_with(h + "/") ? it.Path.substr(h.size() + 1) : it.Path);
    if (const Category* k = Find(*res, "user_logs"))
      for (const Item& it : k->Items) logs.insert(it.Path.starts_with(h + "/") ? it.Path.substr(h.size() + 1) : it.Path);
    EXPECT_EQ(caches, c.caches.empty() ? std::set<std::string>{} : std::set<std::string>{c.caches}) << c.cache;
    EXPECT_EQ(logs, std::set<std::string>{c.logs}) << c.state;
  }

  // A cache folder of the user's outside the home, offered, then swapped
  // for a link before the clean: the clean takes nothing through it.
  m_.RootFile("xc/mozilla/blob", 600000);
  env = {{"XDG_CACHE_HOME", r + "/xc"}};
  auto before = Scan(base::Context::Background());
  ASSERT_TRUE(before);
  EXPECT_EQ(Paths(Find(*before, "caches"), r), std::set<std::string>{"xc/mozilla"});
  ASSERT_EQ(::rename((r + "/xc").c_str(), (r + "/xc-real").c_str()), 0);
  wt::Link(r + "/xc", r + "/victim");
  Report rep = Clean(base::Context::Background(), {"caches"}, {}, false, devclean::Job{}, {});
  EXPECT_EQ(rep.Removed, 0);
  EXPECT_TRUE(wt::Exists(victim));
  EXPECT_TRUE(wt::Exists(r + "/xc-real/mozilla/blob"));
  auto after = Scan(base::Context::Background());
  EXPECT_EQ(Find(*after, "caches"), nullptr) << "a link where the cache folder was is no place";
  EXPECT_TRUE(wt::Exists(thesis));
  devclean::xdgVariable = [](const std::string&) { return std::string(); };
}

TEST_F(LinuxPlacesTest, WithoutRootTheSystemPlacesAreNotOffered) {
  m_.RootFile("var/cache/apt/archives/curl_8.0_amd64.deb", 70000);
  m_.RootFile("var/log/syslog.1", 100);
  asAdmin = [] { return false; };
  auto res = Scan(base::Context::Background());
  EXPECT_EQ(Find(*res, "system_caches"), nullptr);
  EXPECT_EQ(Find(*res, "system_logs"), nullptr);
}

TEST_F(LinuxPlacesTest, TheMacTableKnowsNoneOfThesePlaces) {
  m_.HomeFile(".cache/mozilla/blob", 600000);
  m_.HomeFile(".local/share/Trash/files/a", 100);
  Old(m_.HomeFile("Downloads/x.deb"), 8);
  Old(m_.HomeFile("Downloads/y.dmg"), 8);
  base::platformKind = [] { return base::PlatformKind::kMac; };
  auto res = Scan(base::Context::Background());
  EXPECT_EQ(Find(*res, "caches"), nullptr);
  EXPECT_EQ(Find(*res, "trash"), nullptr);
  EXPECT_EQ(Paths(Find(*res, "installers"), m_.home() + "/Downloads"), (std::set<std::string>{"y.dmg"}));
  for (const spec& s : specs())
    if (s.id == "installers") { EXPECT_EQ(s.desc.find("AppImage"), std::string::npos); }
}

// No category of what only a Mac has (Mail, iPhone, Time Machine), and no
// text of the catalogue or of a folder it may not read names a Mac's things.
TEST_F(LinuxPlacesTest, NoCategoryOrNoteOfWhatOnlyAMacHas) {
  const char* macWords[] = {"Mail", "iPhone", "iPad", "Time Machine", "macOS", "Mac", "Finder", "Full Disk Access",
                            "~/Library", "Xcode"};
  std::vector<std::string> ids;
  for (const spec& s : specs()) {
    ids.push_back(s.id);
    for (const char* w : macWords) {
      EXPECT_EQ(s.title.find(w), std::string::npos) << s.id << ": " << w;
      EXPECT_EQ(s.desc.find(w), std::string::npos) << s.id << ": " << w;
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"user_logs", "crash_reports", "temp", "caches", "trash", "installers",
                                           "system_caches", "system_logs"}));
  spec unreadable{.id = "caches", .title = "App caches", .desc = "d", .kind = "safe"};
  unreadable.roots = [] { return std::vector<std::string>(); };
  unreadable.scan = [](const base::Context&) {
    return Found{{}, "", base::Fail(base::Error("open: permission denied", base::ErrorKind::kPermission, EACCES))};
  };
  Result r = ScanWith(base::Context::Background(), {unreadable});
  ASSERT_EQ(r.Categories.size(), 1u);
  EXPECT_NE(r.Categories[0].Note, "");
  for (const char* w : macWords) EXPECT_EQ(r.Categories[0].Note.find(w), std::string::npos) << w;
}

// Emptying the Trash as a file manager does: each file with its note, the
// notes left without a file too, on the home's Trash and on another volume's.
TEST_F(LinuxPlacesTest, EmptyingTheTrashTakesBothHalvesOnEveryVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string h = m_.home();
  std::string out = wt::RunInChild([&]() -> std::string {
    if (auto e = wt::EnterMountNamespace(); !e.empty()) return "skip " + e;
    const std::string vol = wt::Dir(m_.tree().Path("media/USB"));
    if (auto e = wt::MountTmpfs(vol); !e.empty()) return "skip " + e;
    const std::string vtrash = vol + "/.Trash-" + std::to_string(::geteuid());
    wt::Sized(vtrash + "/files/photo.jpg", 20000);
    wt::Sized(vtrash + "/info/photo.jpg.trashinfo", 60);
    // Another user's trash on the same volume is not ours to empty.
    wt::Sized(vol + "/.Trash-4242/files/theirs.jpg", 100);
    wt::Sized(h + "/.local/share/Trash/files/report.pdf", 70000);
    wt::Sized(h + "/.local/share/Trash/info/report.pdf.trashinfo", 60);
    wt::Sized(h + "/.local/share/Trash/info/gone.txt.trashinfo", 60);
    volumes = [vol] { return std::vector<std::string>{vol}; };
    auto before = Scan(base::Context::Background());
    const Category* t = Find(*before, "trash");
    std::string s = "count=" + std::to_string(t ? t->Count : 0) + " ";
    Report rep = Clean(base::Context::Background(), {"trash"}, {}, false, devclean::Job{}, {});
    s += "removed=" + std::to_string(rep.Removed) + " errors=" + std::to_string(rep.Errors.size()) + " ";
    for (const std::string& p : {vtrash + "/files/photo.jpg", vtrash + "/info/photo.jpg.trashinfo",
                                 h + "/.local/share/Trash/files/report.pdf",
                                 h + "/.local/share/Trash/info/report.pdf.trashinfo",
                                 h + "/.local/share/Trash/info/gone.txt.trashinfo"})
      if (wt::Exists(p)) s += "left:" + p + " ";
    if (!wt::Exists(vol + "/.Trash-4242/files/theirs.jpg")) s += "took-theirs ";
    return s;
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_EQ(out, "count=3 removed=3 errors=0 ");
}

TEST_F(LinuxPlacesTest, RotatedNamesAndInstallerNames) {
  struct Case {
    const char* name;
    bool userLog, rotated;
  };
  for (const Case& c : std::vector<Case>{{"app.log", true, false},
                                         {"app.log.1", true, true},
                                         {"app.log.3.gz", true, true},
                                         {"app.log.old", true, true},
                                         {"app.log-20260101.gz", true, true},
                                         {"syslog.1", false, true},
                                         {"messages.xz", false, true},
                                         {"syslog", false, false},
                                         {".log", false, false},
                                         {"catalog", false, false},
                                         {"Xorg.0.log", true, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUserLogName(c.name), c.userLog);
    EXPECT_EQ(IsRotatedLogName(c.name), c.rotated);
  }
}

}  // namespace
}  // namespace halvora::sysclean
