// The daemon as a process: single instance per cache directory, signals,
// exit statuses and the lines it logs; whom it serves and where it keeps
// its state, checked before anything is written.

#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/files.h"
#include "daemon_process.h"

namespace halvora::testing {
namespace {

class DaemonLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *base::MakeTempDir("hv-daemon-");
    home_ = root_ + "/home";
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    cache_ = root_ + "/cache";
    port_ = FreePort();
    // A stand-in for the desktop opener that records what it was asked to open.
    bin_ = root_ + "/bin";
    ASSERT_TRUE(base::MakeDirs(bin_, 0755));
    std::ofstream(bin_ + "/xdg-open") << "#!/bin/sh\necho \"$@\" >> " << root_ << "/opened\n";
    chmod((bin_ + "/xdg-open").c_str(), 0755);
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  std::unique_ptr<DaemonProcess> Start(const std::string& name, std::vector<std::string> extra = {"-no-browser"}) {
    std::vector<std::string> args = {"-cache", cache_, "-mount", root_ + "/mnt", "-listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string path = bin_ + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    return std::make_unique<DaemonProcess>(HALVORA_BIN, args,
                                           std::map<std::string, std::string>{{"HOME", home_}, {"PATH", path}},
                                           root_ + "/" + name + ".log");
  }

  std::string root_, home_, cache_, bin_;
  int port_ = 0;
};

TEST_F(DaemonLifecycle, SecondInstanceReportsAndExitsZeroWhileFirstRuns) {
  auto first = Start("first");
  ASSERT_TRUE(first->WaitForLog("Halvora running")) << first->Log();
  struct stat st;
  ASSERT_EQ(stat(cache_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the cache directory is private";

  // Without a launch agent: one line, and the dashboard is opened.
  auto second = Start("second", {});
  EXPECT_EQ(second->Wait(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_NE(second->Log().find("Halvora is already running (dashboard: " + url + ")."), std::string::npos)
      << second->Log();
  EXPECT_EQ(second->Log().find("launchd agent"), std::string::npos);
  for (int i = 0; i < 100 && ReadAll(root_ + "/opened").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadAll(root_ + "/opened"), url + "\n");

  // With the agent's plist present the hint lines follow; -no-browser opens nothing.
  ASSERT_TRUE(base::MakeDirs(home_ + "/Library/LaunchAgents", 0755));
  std::ofstream(home_ + "/Library/LaunchAgents/com.halvora.daemon.plist") << "x";
  auto third = Start("third");
  EXPECT_EQ(third->Wait(), 0);
  EXPECT_NE(third->Log().find("It is managed by the launchd agent"), std::string::npos) << third->Log();
  EXPECT_NE(third->Log().find("make agent-stop"), std::string::npos);

  // The first one kept running and still stops cleanly.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_NE(first->Log().find("Received terminated, shutting down cleanly..."), std::string::npos);
  EXPECT_NE(first->Log().find("Halvora stopped cleanly."), std::string::npos);
  EXPECT_EQ(ReadAll(root_ + "/opened"), url + "\n");
}

TEST_F(DaemonLifecycle, ALockHeldOnAfterItsDaemonEndedIsWaitedForNotReportedAsRunning) {
  // What a killed daemon leaves: its lock file names a pid that is gone,
  // and the lock is still held (here by this test, as by a program the
  // daemon was starting until that program's exec).
  ASSERT_TRUE(base::MakeDirs(cache_, 0700));
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string lock = cache_ + "/halvora.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string text = std::to_string(gone) + "\n127.0.0.1:" + std::to_string(port_) + "\n";
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));

  auto d = Start("after");
  ASSERT_TRUE(d->WaitForLog("The last Halvora (pid " + std::to_string(gone) + ") has ended")) << d->Log();
  ::close(fd);
  ASSERT_TRUE(d->WaitForLog("Halvora running")) << d->Log();
  EXPECT_EQ(d->Log().find("already running"), std::string::npos) << d->Log();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Log();
}

TEST_F(DaemonLifecycle, EachStopSignalShutsDownAndReleasesTheLock) {
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    auto d = Start("sig" + std::to_string(sig));
    ASSERT_TRUE(d->WaitForLog("Halvora running")) << d->Log();
    d->Signal(sig);
    EXPECT_EQ(d->Wait(), 0) << d->Log();
    std::string log = d->Log();
    EXPECT_NE(log.find("Halvora stopped cleanly."), std::string::npos) << log;
    // Every line carries the date-and-time prefix.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      ASSERT_GE(line.size(), 20u) << line;
      EXPECT_EQ(line[4], '/') << line;
      EXPECT_EQ(line[19], ' ') << line;
    }
  }
}

TEST_F(DaemonLifecycle, FatalStartAndBadFlags) {
  std::ofstream(root_ + "/plainfile") << "x";
  cache_ = root_ + "/plainfile/cache";
  auto d = Start("fatal");
  EXPECT_EQ(d->Wait(), 1);
  EXPECT_NE(d->Log().find("Failed to initialize cache directories: "), std::string::npos) << d->Log();

  auto bad = Start("badflag", {"-no-such-flag"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_NE(bad->Log().find("-stale-days"), std::string::npos) << "usage lists the flags";

  auto badval = Start("badval", {"-stale-days", "many"});
  EXPECT_EQ(badval->Wait(), 2);

  cache_ = root_ + "/cache";
  // A heartbeat of no time would have every event stream spin, and so
  // would one whose deadline overflows the clock; one a day long is the
  // most taken.
  struct Period {
    const char* ms;
    bool taken;
  };
  for (const Period& p : {Period{"0", false}, Period{"-1", false}, Period{"99", false}, Period{"86400001", false},
                          Period{"9223372036854775807", false}, Period{"100", true}, Period{"86400000", true}}) {
    SCOPED_TRACE(p.ms);
    auto ping = Start(std::string("ping") + p.ms, {"-no-browser", "-heartbeat-ms", p.ms});
    if (p.taken) {
      ASSERT_TRUE(ping->WaitForLog("Halvora running")) << ping->Log();
      ping->Signal(SIGTERM);
      EXPECT_EQ(ping->Wait(), 0) << ping->Log();
      continue;
    }
    EXPECT_EQ(ping->Wait(), 2) << ping->Log();
    EXPECT_NE(ping->Log().find("invalid value \"" + std::string(p.ms) + "\" for flag -heartbeat-ms"),
              std::string::npos)
        << ping->Log();
  }
}

// Hands a tree to a user, links included.
void ChownTree(const std::string& root, uid_t uid) {
  (void)::lchown(root.c_str(), uid, uid);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, uid);
}

class DaemonStartChecks : public DaemonLifecycle {
 protected:
  // The daemon over home with the cache at cache, as user `as` (setpriv)
  // when given.
  std::unique_ptr<DaemonProcess> StartAs(const std::string& name, const std::string& home, const std::string& cache,
                                         std::optional<uid_t> as = {}) {
    std::vector<std::string> args = {"-cache", cache, "-mount", root_ + "/mnt", "-listen",
                                     "127.0.0.1:" + std::to_string(port_), "-no-browser"};
    std::string bin = HALVORA_BIN;
    if (as) {
      const std::string id = std::to_string(*as);
      args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", bin});
      bin = "/usr/bin/setpriv";
    }
    return std::make_unique<DaemonProcess>(bin, args, std::map<std::string, std::string>{{"HOME", home}},
                                           root_ + "/" + name + ".log");
  }
  // The exit status of a daemon that should refuse to start. One that
  // started all the same is stopped cleanly, so that its drive goes too.
  static std::optional<int> Refused(DaemonProcess& d) {
    if (d.WaitForLog("Halvora running")) {
      d.Signal(SIGTERM);
      (void)d.Wait();
      return std::nullopt;
    }
    return d.Wait();
  }
};

// Root's daemon over a home another user owns lends root's rights to
// whatever that user plants there: it refuses to start, naming the owner
// (by account, else by number), and writes nothing. The owner's own daemon
// over the same home starts.
TEST_F(DaemonStartChecks, ADaemonRefusesAHomeOfAnotherUserNamingTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's home needs root";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  struct Case {
    uid_t owner;
    std::string named;
  };
  for (const Case& c : {Case{65534, "nobody"}, Case{4242, "uid 4242"}}) {
    ChownTree(home_, c.owner);
    auto d = StartAs("refused-" + std::to_string(c.owner), home_, cache_);
    EXPECT_EQ(Refused(*d), 1) << d->Log();
    EXPECT_NE(d->Log().find("this home belongs to " + c.named + "; run halvora as " + c.named), std::string::npos)
        << d->Log();
    struct stat st;
    EXPECT_NE(::stat(cache_.c_str(), &st), 0) << "the refused daemon made its cache folder";
  }

  ChownTree(home_, 65534);
  ASSERT_TRUE(base::MakeDirs(cache_, 0700));
  ChownTree(cache_, 65534);
  auto owners = StartAs("owners", home_, cache_, 65534);
  ASSERT_TRUE(owners->WaitForLog("Halvora running")) << owners->Log();
  owners->Signal(SIGTERM);
  EXPECT_EQ(owners->Wait(), 0) << owners->Log();
}

// A home that does not exist yet belongs to whoever makes it next, who
// would then have the daemon (root's above all) working in it: the start
// is refused before anything is written, the cache folder included.
TEST_F(DaemonStartChecks, AMissingHomeIsRefusedBeforeAnythingIsWritten) {
  const std::string missing = root_ + "/not-yet";
  const std::string cache = missing + "/.halvora";
  auto d = StartAs("missing-home", missing, cache);
  EXPECT_EQ(Refused(*d), 1) << d->Log();
  EXPECT_NE(d->Log().find("home folder " + missing + " does not exist"), std::string::npos) << d->Log();
  struct stat st;
  EXPECT_NE(::lstat(missing.c_str(), &st), 0) << "the refused daemon made the home";

  // A link to a home that is gone is as missing as the home itself.
  ASSERT_EQ(::symlink(missing.c_str(), (root_ + "/link-home").c_str()), 0);
  auto linked = StartAs("linked-home", root_ + "/link-home", root_ + "/cache2");
  EXPECT_EQ(Refused(*linked), 1) << linked->Log();
  EXPECT_NE(linked->Log().find("home folder " + root_ + "/link-home does not exist"), std::string::npos)
      << linked->Log();
  EXPECT_NE(::lstat((root_ + "/cache2").c_str(), &st), 0) << "the refused daemon made its cache folder";
}

// A cache folder that someone else could swap, or that leads elsewhere,
// ends the start with status 1 and a line naming the path and the fix;
// nothing is written where a link leads. As root the same folders are
// planted by the home's owner for that owner's own daemon too.
TEST_F(DaemonStartChecks, UnsafeCacheFoldersAreRefusedNamingThePathAndTheFix) {
  struct Case {
    const char* what;
    bool needsRoot;
    // Plants the folders under dir (home: dir + "/home") and answers the
    // cache folder to give the daemon.
    std::function<std::string(const std::string& dir)> plant;
    // The refusal, from dir and the daemon user's name.
    std::function<std::string(const std::string& dir, const std::string& me)> want;
  };
  const std::vector<Case> cases = {
      {"the cache folder is a link", false,
       [](const std::string& dir) {
         EXPECT_TRUE(base::MakeDirs(dir + "/real", 0700));
         EXPECT_EQ(::symlink((dir + "/real").c_str(), (dir + "/cache").c_str()), 0);
         return dir + "/cache";
       },
       [](const std::string& dir, const std::string&) {
         return "cache folder " + dir + "/cache is a symbolic link; use a real folder";
       }},
      {"a folder above it is a link", false,
       [](const std::string& dir) {
         EXPECT_TRUE(base::MakeDirs(dir + "/real", 0700));
         EXPECT_EQ(::symlink((dir + "/real").c_str(), (dir + "/via").c_str()), 0);
         return dir + "/via/cache";
       },
       [](const std::string& dir, const std::string&) {
         return "cache folder " + dir + "/via/cache: " + dir + "/via above it is a symbolic link; use a real folder";
       }},
      {"the cache folder is group-writable", false,
       [](const std::string& dir) {
         EXPECT_TRUE(base::MakeDirs(dir + "/cache", 0700));
         EXPECT_EQ(::chmod((dir + "/cache").c_str(), 0770), 0);
         return dir + "/cache";
       },
       [](const std::string& dir, const std::string&) {
         return "cache folder " + dir + "/cache is writable by others; run chmod go-w " + dir + "/cache";
       }},
      {"a folder above it is writable by all, without the sticky bit", false,
       [](const std::string& dir) {
         EXPECT_TRUE(base::MakeDirs(dir + "/shared", 0700));
         EXPECT_EQ(::chmod((dir + "/shared").c_str(), 0777), 0);
         return dir + "/shared/cache";
       },
       [](const std::string& dir, const std::string&) {
         return "cache folder " + dir + "/shared/cache: " + dir + "/shared above it is writable by others; run chmod go-w " +
                dir + "/shared";
       }},
      {"the home above it is group-writable", false,
       [](const std::string& dir) {
         EXPECT_EQ(::chmod((dir + "/home").c_str(), 0775), 0);
         return dir + "/home/.halvora";
       },
       [](const std::string& dir, const std::string&) {
         return "cache folder " + dir + "/home/.halvora: " + dir + "/home above it is writable by others; run chmod go-w " +
                dir + "/home";
       }},
      {"the cache folder is another user's", true,
       [](const std::string& dir) {
         EXPECT_TRUE(base::MakeDirs(dir + "/cache", 0700));
         EXPECT_EQ(::chown((dir + "/cache").c_str(), 4242, 4242), 0);
         return dir + "/cache";
       },
       [](const std::string& dir, const std::string& me) {
         return "cache folder " + dir + "/cache belongs to uid 4242, not to " + me + "; use a folder of your own";
       }},
      {"a folder above it is another user's", true,
       [](const std::string& dir) {
         EXPECT_TRUE(base::MakeDirs(dir + "/theirs/cache", 0700));
         EXPECT_EQ(::chmod((dir + "/theirs").c_str(), 0755), 0);
         EXPECT_EQ(::chown((dir + "/theirs").c_str(), 4242, 4242), 0);
         return dir + "/theirs/cache";
       },
       [](const std::string& dir, const std::string&) {
         return "cache folder " + dir + "/theirs/cache: " + dir + "/theirs above it belongs to uid 4242";
       }},
  };
  std::vector<std::optional<uid_t>> users = {std::nullopt};
  if (::geteuid() == 0) users.push_back(65534);
  int n = 0;
  for (const auto& as : users) {
    std::string me = "nobody";
    if (!as) {
      const passwd* pw = ::getpwuid(::geteuid());
      me = pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
    }
    for (const Case& c : cases) {
      if (c.needsRoot && ::geteuid() != 0) continue;
      SCOPED_TRACE(std::string(c.what) + (as ? " (the owner's daemon)" : ""));
      const std::string dir = root_ + "/case" + std::to_string(++n);
      ASSERT_TRUE(base::MakeDirs(dir + "/home", 0755));
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
      if (as) {
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        ChownTree(dir, *as);
      }
      // Planted after the hand-over: what a case gives another user stays theirs.
      const std::string cache = c.plant(dir);
      if (as) {
        for (const std::string& p :
             {dir + "/real", dir + "/via", dir + "/cache", dir + "/shared", dir + "/theirs/cache"}) {
          struct stat st;
          if (::lstat(p.c_str(), &st) == 0 && st.st_uid == 0) (void)::lchown(p.c_str(), *as, *as);
        }
      }
      auto d = StartAs("unsafe" + std::to_string(n), dir + "/home", cache, as);
      EXPECT_EQ(Refused(*d), 1) << d->Log();
      const std::string want = c.want(dir, me);
      EXPECT_NE(d->Log().find(want), std::string::npos) << "want: " << want << "\n" << d->Log();
      struct stat st;
      EXPECT_NE(::lstat((dir + "/real/halvora.lock").c_str(), &st), 0) << "written where the link leads";
      EXPECT_NE(::lstat((dir + "/real/cache").c_str(), &st), 0) << "made where the link leads";
    }
  }
}

// A missing cache folder is made private, its missing parents too; a
// folder of root's with the sticky bit (like /tmp) may stand above it.
TEST_F(DaemonStartChecks, AMissingCacheFolderIsMadePrivate) {
  std::string above = root_;
  if (::geteuid() == 0) {
    above = root_ + "/sticky";
    ASSERT_TRUE(base::MakeDirs(above, 0755));
    ASSERT_EQ(::chmod(above.c_str(), 01777), 0);
  }
  const std::string cache = above + "/a/b/cache";
  auto d = StartAs("nested", home_, cache);
  ASSERT_TRUE(d->WaitForLog("Halvora running")) << d->Log();
  for (const std::string& p : {above + "/a", above + "/a/b", cache}) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(), 0) << d->Log();
}

}  // namespace
}  // namespace halvora::testing
