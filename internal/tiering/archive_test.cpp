// Folder archives against the fake Google server: what reaches the cloud,
// what the drive registers, and above all when the local folder may go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "macos/platform_words.h"
#include "base/files.h"
#include "cmdrun/runner.h"
#include "gdrive/google_client.h"
#include "tiering/tar_gz.h"
#include "tiering/test_files.h"
#include "tiering/test_fixture.h"
#include "walk/walk.h"

namespace halvora::tiering {
namespace {

using gdrive::testing::FakeGoogle;
// Background context for calls that need no cancellation; the cancel case builds its own from it
// with WithStop.
const auto bg = base::Context::Background();

// Google, with a moment inside the upload where a test can act.
class HookedGoogle : public gdrive::Client {
 public:
  using Client::Client;
  // Runs inside UploadFile before the real upload, so a test can change the folder while its
  // archive is in flight; each test resets it to nullptr after the call.
  std::function<void()> duringUpload;
  // When set, replaces the MD5 of a successful upload result, so the engine compares its local
  // hash against whatever the cloud is made to report.
  std::optional<std::string> reportedMD5;
  // Makes UploadFile fail with "connection reset" after the hook has run, without sending anything
  // to the fake server.
  bool failUpload = false;
  // Counts every call, failed ones included, so a test can prove that no upload was attempted.
  std::atomic<int> uploads{0};

  // Order is count, hook, forced failure, then the real upload; the hook therefore runs even in a
  // case where the upload is made to fail.
  base::Result<gdrive::UploadResult> UploadFile(const base::Context& ctx, const std::string& local,
                                                const std::string& name, const std::string& parent,
                                                const std::string& existing,
                                                const gdrive::ProgressFn& progress) override {
    ++uploads;
    if (duringUpload) duringUpload();
    if (failUpload) return base::Fail("connection reset");
    auto r = Client::UploadFile(ctx, local, name, parent, existing, progress);
    // Only a successful result gets the reported MD5; errors pass through unchanged.
    if (r && reportedMD5) r->MD5Checksum = *reportedMD5;
    return r;
  }
};

using testing::Write;

// Sets access and modification time to the same whole second; AT_SYMLINK_NOFOLLOW changes a
// symlink's own times, not its target's, and a failure stops the test with the path.
void SetMtime(const std::string& path, time_t sec) {
  timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Kind, mode, mtime and contents of every entry below root.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Keyed by path relative to root, so two trees in different places compare equal when their
  // contents, modes and times match.
  std::map<std::string, std::string> out;
  walk::Walk(root, {}, [&](const walk::Entry& e) {
    // Depth 0 is root itself; skipping it keeps root's own mode and times out of every comparison.
    if (e.depth == 0) return walk::Action::kContinue;
    std::ostringstream d;
    // A symlink records only its target text; readlinkat does not add a terminator, so the
    // returned length is used, and on error (n = -1) an empty target is recorded.
    if (e.IsSymlink()) {
      char buf[4096];
      ssize_t n = ::readlinkat(e.dir_fd, e.name.c_str(), buf, sizeof buf);
      d << "link->" << std::string(buf, n > 0 ? n : 0);
    } else {
      // Mode in octal, then mtime in seconds; a 0644 file with mtime 1100000000 prints "100644
      // t1100000000" followed by its contents. Directories get no contents, and an unreadable file
      // gets a placeholder rather than failing.
      d << std::oct << e.st.st_mode << std::dec << " t" << e.st.st_mtim.tv_sec;
      if (!e.IsDir()) d << " " << base::ReadFile(e.path).value_or("<unreadable>");
    }
    // Strips root and its slash: with root "/h/proj", "/h/proj/src/main.js" becomes "src/main.js".
    out[e.path.substr(root.size() + 1)] = d.str();
    return walk::Action::kContinue;
  });
  return out;
}

// lstat, not stat, so a dangling symlink still counts as present.
bool OnDisk(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

class ArchiveTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    home_ = dir_ + "/home";
    // Projects and apps live under home_ inside the test's own directory.
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    // The hooked client keeps its credentials and token under dir_/g and is signed in to the fake
    // before the engine is rebuilt around it.
    google_ = std::make_shared<HookedGoogle>(dir_ + "/g/credentials.json", dir_ + "/g/token.json",
                                             fake_.Settings());
    auto st = gdrive::testing::SignInWithFake(fake_, *google_);
    ASSERT_TRUE(st) << st.error().message();
    // The base fixture's engine is dropped and a new one built with this client and a
    // restore-space callback.
    engine_.reset();
    Options o = EngineOptions();
    // Ignores its arguments and returns restoreDisk_ under diskMu_, so SetRestoreDisk controls
    // what the engine sees for the restore volume, apart from disk_.
    o.restoreSpace = [this](int, const std::string&) -> base::Result<macos::DiskUsageInfo> {
      std::lock_guard l(diskMu_);
      return restoreDisk_;
    };
    // The provider is chosen per call: none when signed out, the sandbox cloud_ when useSandbox_
    // is set, otherwise the hooked Google client; cases flip these flags between calls.
    engine_ = NewDaemon(store_, files_, cfg_, bus_, [this]() -> std::shared_ptr<gdrive::Provider> {
      if (!connected_) return nullptr;
      if (useSandbox_) return cloud_;
      return google_;
    }, std::move(o));
    // The drive's download as the filesystem does it: into the node's blob,
    // checked against its MD5.
    files_->hydrate = [this](const db::Node& n) -> base::Status {
      // Downloads into the node's blob, then compares the blob's MD5 with the node's; only a match
      // marks the node synced, stamped with the fixture's clock.
      if (auto s = google_->DownloadFile(bg, n.GDriveID, n.LocalBlob, {}); !s) return s;
      auto md5 = computeFileMD5(n.LocalBlob);
      if (!md5 || *md5 != n.MD5Hash) return base::Fail("checksum mismatch");
      return store_->MarkSynced(n.Inode, n.GDriveID, n.MD5Hash, now_.load());
    };
  }

  // A project with a dependency folder, Finder's file and old times.
  std::string Project(const std::string& name = "proj") {
    // Five entries besides the root: package.json, src/main.js, a dependency under node_modules,
    // Finder's .DS_Store, and main, a relative symlink to src/main.js.
    const std::string p = home_ + "/" + name;
    Write(p + "/package.json", "{\"name\":\"proj\"}");
    Write(p + "/src/main.js", "console.log(1)\n");
    Write(p + "/node_modules/dep/index.js", "module.exports = 1\n");
    Write(p + "/.DS_Store", "finder");
    EXPECT_EQ(::symlink("src/main.js", (p + "/main").c_str()), 0);
    // Times are set after all writes, so no later write inside src moves them, and the restore
    // must bring back these exact seconds.
    SetMtime(p + "/src/main.js", 1100000000);
    SetMtime(p + "/src", 1100000100);
    return p;
  }

  std::string App(const std::string& name = "Tool.app") {
    // Resources holds a package.json and a node_modules folder, so an entry count shows whether
    // the app went up whole.
    const std::string p = home_ + "/Applications/" + name;
    Write(p + "/Contents/Info.plist", "<plist/>");
    Write(p + "/Contents/MacOS/tool", "binary");
    // Looks like an artifact in a project, but an app is kept whole.
    Write(p + "/Contents/Resources/package.json", "{}");
    Write(p + "/Contents/Resources/node_modules/x.js", "x");
    return p;
  }

  // One progress report as the engine sent it.
  struct Step {
    int pct;
    std::string msg;
  };
  // Appends every report in order; tests clear steps_ between an archive and a restore to check
  // each alone.
  ProgressFn Recorder() {
    return [this](int pct, const std::string& msg) { steps_.push_back({pct, msg}); };
  }
  // True only for an exact match of both percentage and message.
  bool Saw(int pct, const std::string& msg) {
    for (auto& s : steps_)
      if (s.pct == pct && s.msg == msg) return true;
    return false;
  }

  // The drive's children of a folder; empty both when the folder is missing and when listing
  // fails.
  std::vector<db::Node> Archives(const std::string& dir) {
    auto folder = store_->GetNodeByPath(dir);
    if (!folder) return {};
    auto kids = store_->ListChildren(folder->Inode);
    return kids ? *kids : std::vector<db::Node>{};
  }
  // True when Tree finds no entries under dir_/staging, i.e. the engine left no packing leftovers.
  bool StagingEmpty() {
    auto d = Tree(dir_ + "/staging");
    return d.empty();
  }
  // The archive as the cloud holds it, read back by our own reader.
  int64_t CloudEntries(const db::Node& n) {
    // Copies the fake cloud's bytes to a local file and counts its entries with verifyTarGz; -1
    // when the fake has no such file or the archive does not verify.
    auto f = fake_.File(n.GDriveID);
    if (!f) return -1;
    const std::string local = dir_ + "/cloud-copy.tar.gz";
    EXPECT_TRUE(base::WriteFileAtomic(local, f->content, 0600));
    auto c = verifyTarGz(local);
    return c ? *c : -1;
  }

  // The volume restores write to, as the engine is told it is.
  void SetRestoreDisk(uint64_t total, uint64_t free) {
    // Under diskMu_ because the engine's restoreSpace callback reads restoreDisk_.
    std::lock_guard l(diskMu_);
    restoreDisk_ = macos::DiskUsageFromCounts(total, free, 1);
  }
  // The drive's download hands over an archive made by python's tarfile
  // from the given lines (t is the open archive), as a cloud folder others
  // write to may hold.
  void HydrateWith(const std::string& lines) {
    // The blob is written by python3 with the given lines and its path as argv[1]; no MD5 is
    // checked, so the foreign archive stands in for the download. A failed start, non-zero exit or
    // the 60-second timeout turns into "could not make the archive".
    files_->hydrate = [this, lines](const db::Node& n) -> base::Status {
      cmdrun::SystemRunner run;
      cmdrun::Command cmd;
      cmd.argv = {"python3", "-c",
                  "import io,sys,tarfile\n"
                  "t = tarfile.open(sys.argv[1], 'w:gz')\n" +
                      lines + "t.close()\n",
                  n.LocalBlob};
      cmd.timeout = std::chrono::seconds(60);
      auto out = run.Run(cmd);
      if (!out || !out->ok()) return base::Fail("could not make the archive");
      return store_->MarkSynced(n.Inode, n.GDriveID, n.MD5Hash, now_.load());
    };
  }

  FakeGoogle fake_;
  std::shared_ptr<HookedGoogle> google_;
  // By default the restore volume has 100 GiB with 50 GiB free.
  macos::DiskUsageInfo restoreDisk_ = macos::DiskUsageFromCounts(100 * kGiB, 50 * kGiB, 1);
  // Atomic because the provider factory reads it inside the engine.
  std::atomic<bool> useSandbox_{false};
  std::string home_;
  std::vector<Step> steps_;
};

TEST_F(ArchiveTest, ProjectGoesToTheCloudWithoutItsBuildFoldersAndComesBackExactly) {
  const std::string p = Project();
  // The expected tree after a restore leaves out .DS_Store and everything under node_modules,
  // which the project archive does not carry.
  auto before = Tree(p);
  before.erase(".DS_Store");
  // erase returns the next iterator, so the loop advances only past kept entries.
  for (auto it = before.begin(); it != before.end();) {
    it = it->first.starts_with("node_modules") ? before.erase(it) : std::next(it);
  }
  // Subscribed before archiving so the evict event cannot be missed.
  auto sub = bus_->Subscribe();

  ArchiveResult r = engine_->ArchiveProject(bg, p, 1000, Recorder());
  ASSERT_TRUE(r.ok()) << r.error->message();
  ASSERT_TRUE(r.node);
  EXPECT_FALSE(OnDisk(p));
  // Read back from the store rather than trusting the returned node.
  const db::Node n = Get(r.node->Inode);
  EXPECT_TRUE(n.Path.starts_with("/Archive/Projects/proj-")) << n.Path;
  EXPECT_TRUE(n.Name.ends_with(".tar.gz"));
  // Only the length is compared: name, dash, a YYYY-MM-DD-HHMMSS stamp and ".tar.gz", so the exact
  // time never matters.
  EXPECT_EQ(n.Name.size(), std::string("proj-2006-01-02-150405.tar.gz").size());
  EXPECT_EQ(n.State, db::StateCloudOnly);
  EXPECT_EQ(n.OriginPath, p);
  EXPECT_EQ(n.Mode, 0644);
  auto cloud = fake_.File(n.GDriveID);
  ASSERT_TRUE(cloud);
  // Size and MD5 of the bytes in the cloud match what the node records.
  EXPECT_EQ(static_cast<int64_t>(cloud->content.size()), n.Size);
  EXPECT_EQ(gdrive::testing::MD5Hex(cloud->content), n.MD5Hash);
  // proj/, main, package.json, src/, src/main.js
  EXPECT_EQ(CloudEntries(n), 5);
  auto archiveFolder = store_->GetNodeByPath("/Archive/Projects");
  ASSERT_TRUE(archiveFolder);
  // The archive's single cloud parent is the cloud folder of /Archive/Projects.
  EXPECT_EQ(cloud->parents, std::vector<std::string>{archiveFolder->GDriveID});

  // A project this small is reported as 0 MB.
  const std::string done = "Archived project proj to the cloud (0 MB) and removed it from this " + macos::Words().computer;
  EXPECT_TRUE(Saw(1, "Packing proj…"));
  EXPECT_TRUE(Saw(46, "Verifying archive…"));
  EXPECT_TRUE(Saw(97, "Checking nothing changed…"));
  EXPECT_TRUE(Saw(98, "Removing local copy…"));
  ASSERT_FALSE(steps_.empty());
  EXPECT_EQ(steps_.back().pct, 100);
  EXPECT_EQ(steps_.back().msg, done);
  // Every packing report stays at or below 45, before verifying starts at 46.
  for (auto& s : steps_) {
    if (s.msg.starts_with("Packing")) {
      EXPECT_LE(s.pct, 45);
    }
  }
  // Exactly one evict entry in the activity log, with the final message, and the event also
  // reaches the bus.
  ASSERT_EQ(Activity("evict").size(), 1u);
  EXPECT_EQ(Activity("evict")[0].Message, done);
  EXPECT_TRUE(WaitFor(sub, "evict"));
  EXPECT_TRUE(StagingEmpty());

  steps_.clear();
  auto restored = engine_->RestoreProject(bg, n.Inode, Recorder());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->path, p);
  EXPECT_TRUE(restored->skipped.empty());
  // The whole tree returns, modes, symlink and mtimes included, so src's set mtime must survive
  // the round trip.
  EXPECT_EQ(Tree(p), before);
  EXPECT_TRUE(Saw(5, "Downloading " + n.Name + "…"));
  EXPECT_TRUE(Saw(60, "Unpacking…"));
  EXPECT_TRUE(Saw(100, "Restored proj"));
  // The node stays cloud-only; the downloaded blob and the .halvora-restoring folder are both
  // gone.
  const db::Node after = Get(n.Inode);
  EXPECT_EQ(after.State, db::StateCloudOnly);
  EXPECT_FALSE(OnDisk(after.LocalBlob));
  EXPECT_FALSE(OnDisk(p + ".halvora-restoring"));
  ASSERT_EQ(Activity("hydrate").size(), 1u);

  // A second restore is refused because the first put the folder back in place.
  auto again = engine_->RestoreProject(bg, n.Inode, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), p + " already exists — move it away first");
}

TEST_F(ArchiveTest, AppIsKeptWholeAndRemovedByTheCallersRemover) {
  const std::string a = App();
  std::vector<std::string> removed;
  // Records each path and really removes it, so the test sees both the call and its effect.
  auto remover = [&](const std::string& path) -> base::Status {
    removed.push_back(path);
    return base::RemoveAll(path);
  };
  // The trailing slash on the path must not reach the remover or the archive name.
  ArchiveResult r = engine_->ArchiveApp(bg, a + "/", 10, {}, remover);
  ASSERT_TRUE(r.ok()) << r.error->message();
  // Called exactly once, with the path without its trailing slash.
  EXPECT_EQ(removed, std::vector<std::string>{a});
  EXPECT_TRUE(r.node->Path.starts_with("/Archive/Apps/Tool.app-"));
  // Tool.app/, Contents/, Info.plist, MacOS/, tool, Resources/, node_modules/, x.js, package.json
  EXPECT_EQ(CloudEntries(*r.node), 9);
}

// The folder changes while its archive uploads: the archive stays in the
// drive, the folder stays on disk, the remover never runs.
TEST_F(ArchiveTest, AChangeDuringTheUploadKeepsTheFolder) {
  // change runs inside the upload; changed is the relative path the error must name.
  struct Case {
    const char* name;
    std::function<void(const std::string& app)> change;
    std::string changed;
  };
  const std::vector<Case> cases = {
      {"file appended", [](auto& a) { Write(a + "/Contents/MacOS/tool", "binary, patched"); },
       "Contents/MacOS/tool"},
      {"old file moved in",
       [this](auto& a) {
         // The moved file carries an mtime from before the archive began, and rename keeps it; the
         // engine must still name it.
         Write(home_ + "/old.txt", "kept from 2001");
         SetMtime(home_ + "/old.txt", 1000000000);
         ASSERT_EQ(::rename((home_ + "/old.txt").c_str(), (a + "/Contents/old.txt").c_str()), 0);
       },
       "Contents/old.txt"},
      {"empty folder made", [](auto& a) { ASSERT_EQ(::mkdir((a + "/Contents/New").c_str(), 0755), 0); },
       "Contents/New"},
  };
  // Each case gets a fresh app name, so earlier cases' folders and archives do not meet later
  // ones.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = App("Case" + std::to_string(i++) + ".app");
    // Captures a and c by reference; both outlive the call, and the hook is cleared right after
    // it.
    google_->duringUpload = [&] { c.change(a); };
    int removes = 0;
    // The remover only counts; it must never be called here.
    ArchiveResult r = engine_->ArchiveApp(bg, a, 100, {}, [&](const std::string&) -> base::Status {
      ++removes;
      return {};
    });
    google_->duringUpload = nullptr;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(),
              c.changed + " changed during archiving — the cloud copy is saved but the local folder was kept");
    // The archive is registered and kept in the drive although the archive as a whole fails.
    ASSERT_TRUE(r.node);
    EXPECT_TRUE(Get(r.node->Inode).Path.starts_with("/Archive/Apps/"));
    EXPECT_EQ(removes, 0);
    EXPECT_TRUE(OnDisk(a + "/Contents/Info.plist"));
    EXPECT_TRUE(StagingEmpty());
  }
}

// Everything that fails before the archive is registered leaves no node,
// the folder as it was, and no staging file.
TEST_F(ArchiveTest, FailuresBeforeRegistrationLeaveNothingBehind) {
  // error is a prefix; cancel stops the token before the call; grow appends to a file while it is
  // packed.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // prefix
    bool cancel = false;
    bool grow = false;
  };
  const std::vector<Case> cases = {
      {"cloud checksum differs", [this] { google_->reportedMD5 = "00000000000000000000000000000000"; },
       "upload checksum mismatch (local "},
      {"upload fails", [this] { google_->failUpload = true; }, "upload failed: connection reset"},
      {"cancelled while packing", [] {}, "pack project: context canceled", true},
      {"file grows while packed", [] {}, "pack project: ", false, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hooks reset each round, since an earlier case's arrange set them.
    google_->reportedMD5.reset();
    google_->failUpload = false;
    c.arrange();
    std::string a = home_ + "/Applications/Fail" + std::to_string(i++) + ".app";
    if (c.grow) {
      // One large file, read in several blocks with a report between them.
      Write(a + "/Contents/MacOS/tool", std::string(2 << 20, 'b'));
    } else {
      // Built as an app named after a's last component, such as "Fail1.app".
      a = App(a.substr(a.rfind('/') + 1));
    }
    auto before = Tree(a);
    std::stop_source stop;
    // Stopped before the call, so packing sees a cancelled context from the start.
    if (c.cancel) stop.request_stop();
    bool grown = false;
    auto progress = [&](int pct, const std::string& msg) {
      // Acts once, at the first packing report other than pct 1, so the file grows after some of
      // its blocks have been read.
      if (!c.grow || grown || !msg.starts_with("Packing") || pct == 1) return;
      grown = true;
      int fd = ::open((a + "/Contents/MacOS/tool").c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "!", 1), 1);
      ::close(fd);
    };
    int removes = 0;
    ArchiveResult r = engine_->ArchiveApp(bg.WithStop(stop.get_token()), a, 1, progress,
                                          [&](const std::string&) -> base::Status {
                                            ++removes;
                                            return {};
                                          });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->message().starts_with(c.error)) << r.error->message();
    // A grown file gives the pack prefix and also says what happened.
    if (c.grow) {
      EXPECT_NE(r.error->message().find("grew while being packed"), std::string::npos);
    }
    EXPECT_FALSE(r.node);
    // No archive was registered under /Archive/Apps.
    EXPECT_TRUE(Archives("/Archive/Apps").empty());
    EXPECT_EQ(removes, 0);
    auto now = Tree(a);
    // The tool's appended byte changes its contents and time, so it is left out; every other entry
    // must be untouched.
    if (c.grow) {
      now.erase("Contents/MacOS/tool");
      before.erase("Contents/MacOS/tool");
    }
    EXPECT_EQ(now, before);
    EXPECT_TRUE(StagingEmpty());
  }
}

TEST_F(ArchiveTest, RefusalsComeBeforeAnythingIsWritten) {
  const std::string p = Project();
  // A plain file for the "not a folder" refusal.
  Write(home_ + "/file", "x");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    int64_t expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a folder", [] {}, home_ + "/file", 0, "not a folder"},
      {"signed out", [this] { connected_ = false; }, p, 0, "cloud storage is not connected"},
      {"sandbox", [this] { useSandbox_ = true; }, p, 0,
       "connect Google Drive first — the local sandbox stores files on this same disk, so archiving would free "
       "nothing"},
      {"full disk",
       [this] {
         std::lock_guard l(diskMu_);
         // 600 MiB free while 100 MiB is expected; the engine asks for about 612 MB, more than is
         // free.
         disk_.FreeBytes = 600 * (int64_t{1} << 20);
       },
       p, 100 << 20,
       "not enough free space to build the archive (needs about 612 MB) — delete some build artifacts first"},
  };
  // Cleared so only requests from these cases are counted.
  fake_.ClearRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connection, sandbox and disk are reset before each arrange, so every case meets just one
    // refusal.
    connected_ = true;
    useSandbox_ = false;
    {
      std::lock_guard l(diskMu_);
      disk_.FreeBytes = 50 * kGiB;
    }
    c.arrange();
    ArchiveResult r = engine_->ArchiveProject(bg, c.path, c.expected, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), c.error);
    EXPECT_FALSE(r.node);
  }
  // No request reached the fake, the sandbox saw no upload, /Archive was never made and the
  // project is intact.
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(cloud_->uploads.load(), 0);
  EXPECT_FALSE(store_->GetNodeByPath("/Archive").has_value());
  EXPECT_TRUE(OnDisk(p + "/src/main.js"));
  EXPECT_TRUE(StagingEmpty());
}

TEST_F(ArchiveTest, AnArchiveFolderWithoutItsCloudFolderStopsBeforeTheUpload) {
  // The root and "/Archive" get their cloud folders with an app's archive;
  // every folder asked for later is refused.
  ArchiveResult app = engine_->ArchiveApp(bg, App(), 0, {}, [](const std::string&) -> base::Status { return {}; });
  ASSERT_TRUE(app.ok()) << app.error->message();
  // Baseline after the successful app archive; the project must add no upload to it.
  const int uploads = google_->uploads.load();
  // Every POST under /drive/v3/files fails with 500, up to 1000 times, so any new cloud folder
  // fails to be made.
  gdrive::testing::Fault f;
  f.method = "POST";
  f.pathPrefix = "/drive/v3/files";
  f.status = 500;
  f.times = 1000;
  fake_.AddFault(f);
  const std::string p = Project();
  ArchiveResult r = engine_->ArchiveProject(bg, p, 0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->message().starts_with("create archive folder: ")) << r.error->message();
  EXPECT_EQ(google_->uploads.load(), uploads);
  EXPECT_TRUE(OnDisk(p + "/src/main.js"));
}

TEST_F(ArchiveTest, ATakenArchiveNameStopsBeforeTheUpload) {
  const std::string p = Project();
  // Every name the archive could get in the next seconds is taken.
  auto t = std::time(nullptr);
  // Both folders exist only in the store, so the clash is found in the drive's records before any
  // upload.
  db::Node archive = MakeDir("/Archive");
  db::Node projects = MakeDir("/Archive/Projects", archive.Inode);
  // From two seconds before to 29 after now, each second is formatted in local time with the stamp
  // layout of archive names and taken as a node.
  for (time_t s = t - 2; s < t + 30; ++s) {
    std::tm tm{};
    ::localtime_r(&s, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &tm);
    db::testing::CreateNode(*store_, projects.Inode, "/Archive/Projects/proj-" + std::string(stamp) + ".tar.gz",
                            false);
  }
  ArchiveResult r = engine_->ArchiveProject(bg, p, 0, {});
  ASSERT_FALSE(r.ok());
  // Refused for the name clash, with no upload and the project on disk.
  EXPECT_NE(r.error->message().find("already exists in the drive"), std::string::npos) << r.error->message();
  EXPECT_EQ(google_->uploads.load(), 0);
  EXPECT_TRUE(OnDisk(p + "/src/main.js"));
}

TEST_F(ArchiveTest, RestoreRefusesBeforeDownloading) {
  const std::string p = Project();
  ArchiveResult r = engine_->ArchiveProject(bg, p, 0, {});
  ASSERT_TRUE(r.ok()) << r.error->message();
  // A node outside /Archive, for the "not an archived project" refusal.
  db::Node other = WriteFile("/notes.txt", "x");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    int64_t inode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder back in place", [&] { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, r.node->Inode,
       p + " already exists — move it away first"},
      {"dangling link in place", [&] { ASSERT_EQ(::symlink("/nowhere", p.c_str()), 0); }, r.node->Inode,
       p + " already exists — move it away first"},
      {"a file outside /Archive/", [] {}, other.Inode, "not an archived project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with nothing at the project's path.
    ASSERT_TRUE(base::RemoveAll(p));
    c.arrange();
    auto got = engine_->RestoreProject(bg, c.inode, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // No refusal reached a download.
  EXPECT_EQ(files_->hydrations.load(), 0);

  ASSERT_TRUE(base::RemoveAll(p));
  // A download that fails is reported with the "download failed: " prefix, and nothing is left at
  // the path.
  files_->hydrate = [](const db::Node&) -> base::Status { return base::Fail("md5 mismatch"); };
  auto got = engine_->RestoreProject(bg, r.node->Inode, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download failed: md5 mismatch");
  EXPECT_FALSE(OnDisk(p));
}

// An archive someone else put into the archive folder that climbs out of
// its place: nothing is written, nothing is left half-restored.
TEST_F(ArchiveTest, RestoreOfAHostileArchiveLeavesNoTrace) {
  const std::string p = Project();
  ArchiveResult r = engine_->ArchiveProject(bg, p, 0, {});
  ASSERT_TRUE(r.ok()) << r.error->message();
  // The first entry is harmless; the second climbs two levels above the project through "..".
  HydrateWith(
      "i = tarfile.TarInfo('proj/ok'); i.size = 2; t.addfile(i, io.BytesIO(b'ok'))\n"
      "i = tarfile.TarInfo('proj/../../evil'); i.size = 4; t.addfile(i, io.BytesIO(b'evil'))\n");
  auto got = engine_->RestoreProject(bg, r.node->Inode, {});
  ASSERT_FALSE(got);
  // Refused naming the entry, and even the harmless proj/ok is not left behind.
  EXPECT_EQ(got.error().message(), "unpack failed: unsafe path in archive: proj/../../evil");
  EXPECT_FALSE(OnDisk(p));
  EXPECT_FALSE(OnDisk(p + ".halvora-restoring"));
  // Neither the parent of the project nor the test directory gained the escaping file.
  EXPECT_FALSE(OnDisk(home_ + "/evil"));
  EXPECT_FALSE(OnDisk(dir_ + "/evil"));
}

// 0 when lstat fails, so two missing paths would compare equal; callers check one is non-zero
// first.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A pipe has no contents a tar can carry: the archive says it left it out,
// and the file with two names comes back as one file with two names.
TEST_F(ArchiveTest, ArchiveNamesWhatItLeftOutAndKeepsHardLinks) {
  const std::string p = Project();
  // same.js is a second name of main.js.
  ASSERT_EQ(::link((p + "/src/main.js").c_str(), (p + "/src/same.js").c_str()), 0);
  ASSERT_EQ(::mkfifo((p + "/src/pipe").c_str(), 0644), 0);

  ArchiveResult r = engine_->ArchiveProject(bg, p, 0, Recorder());
  ASSERT_TRUE(r.ok()) << r.error->message();
  // The skipped entry is named by path relative to the project and by its kind.
  EXPECT_EQ(r.skipped.named, (std::vector<SkippedEntry>{{"src/pipe", "FIFO"}}));
  // The final message appends the count and the list of what was left out.
  const std::string done = "Archived project proj to the cloud (0 MB) and removed it from this " +
                           macos::Words().computer + "; 1 entry not archived: src/pipe (FIFO)";
  ASSERT_FALSE(steps_.empty());
  EXPECT_EQ(steps_.back().msg, done);
  ASSERT_EQ(Activity("evict").size(), 1u);
  EXPECT_EQ(Activity("evict")[0].Message, done);

  auto restored = engine_->RestoreProject(bg, r.node->Inode, {});
  ASSERT_TRUE(restored) << restored.error().message();
  // Nothing is skipped on restore, since the pipe was never stored.
  EXPECT_TRUE(restored->skipped.empty());
  EXPECT_NE(Inode(p + "/src/main.js"), 0u);
  // Both names come back with one inode, so the link was restored as a link.
  EXPECT_EQ(Inode(p + "/src/same.js"), Inode(p + "/src/main.js"));
  EXPECT_FALSE(OnDisk(p + "/src/pipe"));
  ASSERT_EQ(Activity("hydrate").size(), 1u);
  EXPECT_EQ(Activity("hydrate")[0].Message, "Restored proj");
}

// An archive from elsewhere with a pipe and a second name of one file: the
// name is made, the pipe is not, and the answer, the last step and the
// activity log say so.
TEST_F(ArchiveTest, RestoreNamesWhatItDidNotBringBack) {
  const std::string p = Project();
  ArchiveResult r = engine_->ArchiveProject(bg, p, 0, {});
  ASSERT_TRUE(r.ok()) << r.error->message();
  // A directory, a file, a hard-link entry "proj/again" naming "proj/ok", and a FIFO.
  HydrateWith(
      "i = tarfile.TarInfo('proj'); i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)\n"
      "i = tarfile.TarInfo('proj/ok'); i.size = 2; t.addfile(i, io.BytesIO(b'ok'))\n"
      "i = tarfile.TarInfo('proj/again'); i.type = tarfile.LNKTYPE; i.linkname = 'proj/ok'; t.addfile(i)\n"
      "i = tarfile.TarInfo('proj/pipe'); i.type = tarfile.FIFOTYPE; t.addfile(i)\n");

  auto restored = engine_->RestoreProject(bg, r.node->Inode, Recorder());
  ASSERT_TRUE(restored) << restored.error().message();
  // The skipped name is relative to the restored folder: "pipe", not "proj/pipe".
  EXPECT_EQ(restored->skipped.named, (std::vector<SkippedEntry>{{"pipe", "FIFO"}}));
  EXPECT_EQ(Inode(p + "/again"), Inode(p + "/ok"));
  EXPECT_FALSE(OnDisk(p + "/pipe"));
  const std::string done = "Restored proj; 1 entry not restored: pipe (FIFO)";
  EXPECT_EQ(steps_.back().msg, done);
  ASSERT_EQ(Activity("hydrate").size(), 1u);
  EXPECT_EQ(Activity("hydrate")[0].Message, done);
}

// A restore that would fit but leave the disk (nearly) full is refused
// before anything is written: 512 MiB must stay free. The eviction floor
// plays no part: a disk below it still takes a project that fits.
TEST_F(ArchiveTest, RestoreLeavesRoomOnTheDisk) {
  const std::string p = Project();
  ArchiveResult r = engine_->ArchiveProject(bg, p, 0, {});
  ASSERT_TRUE(r.ok()) << r.error->message();
  // What this archive unpacks to, as the restore counts it.
  const std::string copy = dir_ + "/copy.tar.gz";
  // The cloud copy is written locally and measured with no limit, giving the unpacked size the
  // restore will need.
  ASSERT_TRUE(base::WriteFileAtomic(copy, fake_.File(r.node->GDriveID)->content, 0600));
  auto size = unpackedSize(copy, INT64_MAX);
  ASSERT_TRUE(size) << size.error().message();
  const uint64_t needed = static_cast<uint64_t>(*size);
  constexpr uint64_t kMiB = 1 << 20;
  // The 512 MiB that must stay free after a restore.
  constexpr uint64_t kMargin = 512 * kMiB;

  struct Case {
    const char* name;
    uint64_t total, free;
    int64_t floorPercent;
    std::string error;  // "" = restored
  };
  // With needed + 512 MiB − 1 free the restore is refused, with needed + 512 MiB it succeeds; a
  // 10% floor of 100 GiB is 10 GiB, yet 6 GiB free still restores.
  const std::vector<Case> cases = {
      {"fits, one byte short of the margin", 2 * kGiB, needed + kMargin - 1, 10,
       "but only 512 MB is free for " + p + " and 512 MB must stay free after it"},
      {"fits with the margin to spare", 2 * kGiB, needed + kMargin, 10, ""},
      {"does not fit at all", 2 * kGiB, 0, 10, "unpacks to at least 1 MB, but only 0 MB is free for " + p},
      {"below the eviction floor, the margin to spare", 100 * kGiB, 6 * kGiB, 10, ""},
      {"below the eviction floor, short of the margin", 100 * kGiB, needed + kMargin - 1, 10,
       "and 512 MB must stay free after it"},
      {"above the floor", 100 * kGiB, 10 * kGiB + needed, 10, ""},
      {"no floor set", 100 * kGiB, kMargin + needed, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with the folder gone and its own disk and floor.
    ASSERT_TRUE(base::RemoveAll(p));
    SetRestoreDisk(c.total, c.free);
    cfg_->Update([&](config::Config& cfg) { cfg.MinFreeDiskPercent = c.floorPercent; });
    auto got = engine_->RestoreProject(bg, r.node->Inode, {});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(OnDisk(p + "/src/main.js"));
    } else {
      ASSERT_FALSE(got);
      // Every refusal starts with "unpack failed: ", the archive's name and " unpacks to ", then
      // holds the case's own wording.
      EXPECT_TRUE(got.error().message().starts_with("unpack failed: " + r.node->Name + " unpacks to "))
          << got.error().message();
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      // A refused restore leaves neither the folder nor its temporary folder.
      EXPECT_FALSE(OnDisk(p));
      EXPECT_FALSE(OnDisk(p + ".halvora-restoring"));
    }
  }
}

}  // namespace
}  // namespace halvora::tiering
