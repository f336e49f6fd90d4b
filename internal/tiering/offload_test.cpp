// The Mac-folder offload, its restore and the automatic offload, on a
// scratch home with the sandbox cloud. Each failure case checks what the
// user would lose: the file must still be a real file with its bytes, and
// no drive file or cloud copy may be written over.
#include <signal.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "macos/platform_words.h"
#include "base/files.h"
#include "macos/platform.h"
#include "tiering/internal.h"
#include "tiering/test_fixture.h"
#include "walk/walk.h"

namespace halvora::tiering::testing {
namespace {

using namespace std::chrono_literals;

// Expected error when the file changes between the checks before its upload and the end of the
// upload. Both the append case and the swap-for-a-link case end with this message.
constexpr char kChanged[] = "file changed during upload; left in place, will retry on next scan";

// Runs offloads against a scratch home folder holding Downloads and a Halvora mount folder. It
// uses the engine, store, sandbox cloud, bus and config that EngineTest provides, so every test
// here shares that setup.
class OffloadTest : public EngineTest {
 protected:
  void SetUp() override {
    // Runs first because the cfg_, cloud_, store_ and files_ members used below only exist once
    // the base setup has made them.
    EngineTest::SetUp();
    // Apart from the cache directory, which the scanner never looks into.
    auto h = base::MakeTempDir("hv-offload-home-");
    ASSERT_TRUE(h);
    home_ = *h;
    mount_ = home_ + "/Halvora";
    ASSERT_TRUE(base::MakeDirs(home_ + "/Downloads", 0755));
    ASSERT_TRUE(base::MakeDirs(mount_, 0755));
    // The platform stub returns the scratch home as the home folder. It reports pid 4242 as using
    // any path in held_ and no process for any other path. That lets Hold() make a file look open
    // without a real second process. The stop token is ignored.
    macos::SetPlatform({.home_dir = [h = home_] { return h; },
                        .processes_using_path = [this](const std::string& path, std::stop_token) {
                          // Takes the same lock as Hold, so a query never reads held_ while Hold
                          // is changing it.
                          std::lock_guard l(holdMu_);
                          return held_.count(path) ? std::vector<int>{4242} : std::vector<int>{};
                        }});
    // Downloads is the only watched folder. The 1 MB floor and 30 stale days matter to the
    // automatic offload tests, whose old files are dated 90 days back. MountPath agrees with the
    // mount_ that Offload() passes; a mismatch is refused, as a later test shows.
    cfg_->Update([&](config::Config& c) {
      c.WatchedFolders = {home_ + "/Downloads"};
      c.MinOffloadSizeMB = 1;
      c.StaleDays = 30;
      c.MountPath = mount_;
    });
    // Hydration for restores downloads the node's cloud copy into its LocalBlob, then marks the
    // node synced at the fixture clock's time.
    files_->hydrate = [this](const db::Node& n) -> base::Status {
      // A failed download is returned as it is, so the node is never marked synced without its
      // bytes.
      if (auto s = cloud_->DownloadFile(base::Context::Background(), n.GDriveID, n.LocalBlob, {}); !s) return s;
      return store_->MarkSynced(n.Inode, n.GDriveID, n.MD5Hash, now_.load());
    };
  }
  void TearDown() override {
    // Resets the platform before removing the folder, so nothing after this test still resolves
    // the home folder to a deleted directory.
    macos::ResetPlatform();
    (void)base::RemoveAll(home_);
    EngineTest::TearDown();
  }

  // A Mac file under the home folder with its candidate record.
  scanner::Candidate MacFile(const std::string& rel, const std::string& data, const std::string& folder = "Downloads") {
    // Every file is written atomically with mode 0640, which the stored Mode check in the first
    // test relies on.
    std::string path = home_ + "/" + rel;
    EXPECT_TRUE(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(path, data, 0640));
    scanner::Candidate c;
    c.Path = path;
    c.FolderName = folder;
    // RelPath is what follows the first slash after the folder name. For
    // "Work/Downloads/setup.pkg.zip" the name is found at 5 and the slash at 14, which gives
    // "setup.pkg.zip".
    c.RelPath = rel.substr(rel.find('/', rel.find(folder)) + 1);
    c.Name = path.substr(path.rfind('/') + 1);
    c.Size = static_cast<int64_t>(data.size());
    // These are fixed candidate times, not the file's real ones. The stored node and the restored
    // file are compared against these values.
    c.Mtime = 1'600'000'000;
    c.Atime = 1'600'000'100;
    return c;
  }
  base::Result<db::Node> Offload(const scanner::Candidate& c) {
    // Always passes the fixture's mount path and mounted=true. Tests that need another mount path
    // or the unmounted case call OffloadMacFile directly.
    return engine_->OffloadMacFile(base::Context::Background(), c, mount_, true);
  }
  std::string Link(const std::string& path) {
    char buf[4096];
    // readlink does not write a terminating NUL, so the string is built from the returned length.
    // A regular file and a missing path both fail and return the sentinel.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
  }
  std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : "<missing>";
  }
  int TrashCount() {
    int n = 0;
    // Counts entries in the sandbox cloud's trash folder, skipping names that start with a dot,
    // such as "." and "..". A missing trash folder counts 0.
    auto dir = cloud_->baseDir() + "/.trash";
    if (auto* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  }
  void Hold(const std::string& path, bool on) {
    // A path stays reported as open from Hold(path, true) until Hold(path, false). Callers switch
    // it off around one call, so later cases are not affected.
    std::lock_guard l(holdMu_);
    if (on) {
      held_.insert(path);
    } else {
      held_.erase(path);
    }
  }

  // home_ is the scratch home folder and mount_ is home_ + "/Halvora".
  std::string home_, mount_;
  std::mutex holdMu_;
  // Paths the stubbed platform reports as in use by another process; guarded by holdMu_.
  std::set<std::string> held_;
};

// The successful path: the file moves to the cloud, a symlink takes its place, and the node keeps
// where it came from.
TEST_F(OffloadTest, MovesTheFileBehindALinkIntoTheDrive) {
  auto sub = bus_->Subscribe();
  // 300000 bytes is below MinOffloadSizeMB, yet the file is offloaded, so the size floor does not
  // block a direct OffloadMacFile call.
  auto c = MacFile("Downloads/iso/big.iso", std::string(300000, 'b'));
  auto node = Offload(c);
  ASSERT_TRUE(node) << node.error().message();

  // The link target is the mount path, then /Mac/, the folder name and RelPath.
  EXPECT_EQ(Link(c.Path), mount_ + "/Mac/Downloads/iso/big.iso");
  struct stat tmp;
  // The temporary ".halvora.link" name must be gone once the link is in place.
  EXPECT_NE(::lstat((c.Path + ".halvora.link").c_str(), &tmp), 0);
  auto stored = Get(node->Inode);
  EXPECT_EQ(stored.Path, "/Mac/Downloads/iso/big.iso");
  EXPECT_EQ(stored.State, db::StateCloudOnly);
  EXPECT_EQ(stored.OriginPath, c.Path);
  EXPECT_EQ(stored.Size, 300000);
  EXPECT_EQ(stored.Mode, 0640u);
  EXPECT_EQ(stored.Mtime, c.Mtime);
  EXPECT_EQ(stored.MD5Hash, MD5Of(std::string(300000, 'b')));
  EXPECT_EQ(cloud_->CloudContents(stored.GDriveID), std::string(300000, 'b'));
  // The folders on the way have cloud folders, and the file went into its own.
  auto folder = store_->GetNodeByPath("/Mac/Downloads/iso");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->GDriveID.empty());
  // Exactly one upload happened, and its parent is the cloud id of the innermost folder,
  // /Mac/Downloads/iso.
  ASSERT_EQ(cloud_->uploadParents.size(), 1u);
  EXPECT_EQ(cloud_->uploadParents[0].second, folder->GDriveID);

  std::vector<std::string> seen;
  for (const auto& e : Drain(sub)) seen.push_back(e.Type + ":" + std::to_string(e.Progress));
  // Events come in this order: a stage at 5, the upload's progress, a stage at 96, then the evict
  // event.
  EXPECT_EQ(seen, (std::vector<std::string>{"offload_stage:5", "upload:100", "offload_stage:96", "evict:0"}));
  auto evicts = Activity("evict");
  ASSERT_EQ(evicts.size(), 1u);
  EXPECT_EQ(evicts[0].Message, "Offloaded " + c.Path + " to cloud (reclaimed " + macos::Words().ssdSpace + ", symlink kept)");

  // Offered again, it is now a link and nothing is uploaded.
  auto again = Offload(c);
  // A link is refused before any upload, so the upload count below stays at 1.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "file is already offloaded (symlink)");
  EXPECT_EQ(cloud_->uploads.load(), 1);
}

TEST_F(OffloadTest, RefusalsBeforeAnyUploadLeaveTheFile) {
  auto c = MacFile("Downloads/a.bin", "contents");
  // A 240-character name, which is refused with its own message.
  std::string longName(240, 'n');
  auto lng = MacFile("Downloads/" + longName, "contents");
  ASSERT_TRUE(base::MakeDirs(home_ + "/Downloads/dir", 0755));
  scanner::Candidate dir = c;
  dir.Path = home_ + "/Downloads/dir";
  // Drive folders for /Mac and /Mac/Downloads, plus a folder at the exact path taken.bin would
  // take. The "folder at the drive path" case needs that last one.
  db::Node onWay = MakeDir("/Mac");
  MakeDir("/Mac/Downloads", onWay.Inode);
  MakeDir("/Mac/Downloads/taken.bin", Get(store_->GetNodeByPath("/Mac/Downloads")->Inode).Inode);
  auto taken = MacFile("Downloads/taken.bin", "contents");

  struct Case {
    const char* what;
    std::function<base::Result<db::Node>()> run;
    std::string want;
  } cases[] = {
      {"unmounted", [&] { return engine_->OffloadMacFile(base::Context::Background(), c, mount_, false); },
       "mount Halvora " + macos::Words().inFileManager + " first so offloaded " + macos::Words().homeFiles +
           " remain accessible via transparent symlinks"},
      {"relative mount", [&] { return engine_->OffloadMacFile(base::Context::Background(), c, "Halvora", true); },
       "mount path must be absolute: Halvora"},
      {"not a file", [&] { return Offload(dir); }, "not a regular file"},
      {"long name", [&] { return Offload(lng); }, "file name too long to offload safely: " + longName},
      {"folder at the drive path", [&] { return Offload(taken); },
       "a folder already exists at /Mac/Downloads/taken.bin"},
      {"held open", [&] {
         // The hold covers only this call, so the later cases see the file as free again.
         Hold(c.Path, true);
         auto r = Offload(c);
         Hold(c.Path, false);
         return r;
       },
       "file is open in another program; left in place, will retry on next scan"},
      {"signed out", [&] {
         // Switched back right after the call so no other case sees a signed-out cloud.
         cloud_->authenticated = false;
         auto r = Offload(c);
         cloud_->authenticated = true;
         return r;
       },
       "cloud storage provider is not connected"},
  };
  // Every case uses the same file c. Each one refuses before changing anything, so c is still a
  // plain file when the next case runs.
  for (const Case& k : cases) {
    auto r = k.run();
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().message(), k.want) << k.what;
  }
  // None of the seven refusals started an upload, and both Mac files still hold their bytes.
  EXPECT_EQ(cloud_->uploads.load(), 0);
  EXPECT_EQ(Read(c.Path), "contents");
  EXPECT_EQ(Read(taken.Path), "contents");
}

TEST_F(OffloadTest, FileAppendedDuringUploadStaysAndItsCopyGoesToTrash) {
  auto c = MacFile("Downloads/grow.log", "first part");
  // Appends to the file just before the sandbox upload runs, so the bytes sent no longer match the
  // file on disk.
  cloud_->beforeUpload = [&] {
    FILE* f = std::fopen(c.Path.c_str(), "a");
    std::fputs(" and more", f);
    std::fclose(f);
  };
  auto r = Offload(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kChanged);
  // The grown file stays a real file with all its bytes. No drive node is left, and the copy that
  // was sent went to the cloud's trash.
  EXPECT_EQ(Read(c.Path), "first part and more");
  EXPECT_EQ(Link(c.Path), "<not a link>");
  EXPECT_FALSE(store_->GetNodeByPath("/Mac/Downloads/grow.log"));
  EXPECT_EQ(TrashCount(), 1);
}

TEST_F(OffloadTest, FileHeldOpenByAChildIsLeftInPlace) {
  macos::ResetPlatform();  // the real /proc scan
  // Installs only home_dir, so the engine uses its own lookup of open files instead of the held_
  // stub.
  macos::SetPlatform({.home_dir = [h = home_] { return h; }});
  auto c = MacFile("Downloads/open.db", "rows");
  // A handshake pipe: the child writes 'y' once its open succeeds, so the offload runs only while
  // the descriptor is held.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child keeps the file open in pause() until it is killed, and exits with _exit so it never
  // runs the parent's test teardown.
  if (pid == 0) {
    int fd = ::open(c.Path.c_str(), O_RDWR);
    (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');
  // The child is killed and reaped before any assertion, so a failing ASSERT that returns early
  // cannot leave it running.
  auto r = Offload(c);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file is open in another program; left in place, will retry on next scan");
  EXPECT_EQ(Read(c.Path), "rows");
  EXPECT_EQ(cloud_->uploads.load(), 0);
}

// Both candidates use the folder name "Downloads" with RelPath "setup.pkg.zip", so both map to
// /Mac/Downloads/setup.pkg.zip. The second is refused with the first file's origin in the message.
TEST_F(OffloadTest, TwoWatchedFoldersWithOneNameNeverShareADriveFile) {
  auto first = MacFile("Downloads/setup.pkg.zip", "the first");
  auto second = MacFile("Work/Downloads/setup.pkg.zip", "the second");
  auto one = Offload(first);
  ASSERT_TRUE(one) << one.error().message();
  auto two = Offload(second);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "/Mac/Downloads/setup.pkg.zip in the drive belongs to another file (" + first.Path + ")");
  EXPECT_EQ(cloud_->uploads.load(), 1);
  EXPECT_EQ(cloud_->CloudContents(one->GDriveID), "the first");
  EXPECT_EQ(Read(second.Path), "the second");
}

TEST_F(OffloadTest, FolderWithoutCloudCopyIsMadeFirstOrTheOffloadWaits) {
  // The sandbox cloud refuses to create a folder named Downloads, so the drive folder on the way
  // has no cloud copy.
  cloud_->failCreateFolder = {"Downloads"};
  auto c = MacFile("Downloads/video.mp4", "frames");
  auto r = Offload(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("create virtual dir path"), std::string::npos) << r.error().message();
  EXPECT_EQ(cloud_->uploads.load(), 0);
  EXPECT_EQ(Read(c.Path), "frames");

  // Once folder creation works, the retry creates the folder and uploads into it.
  cloud_->failCreateFolder.clear();
  auto again = Offload(c);
  ASSERT_TRUE(again) << again.error().message();
  auto folder = store_->GetNodeByPath("/Mac/Downloads");
  ASSERT_TRUE(folder);
  EXPECT_EQ(cloud_->uploadParents.back().second, folder->GDriveID);
}

TEST_F(OffloadTest, EnsureVirtualDirPathGivesAFolderOrFails) {
  // A drive file at /plain, so any folder path through it must fail.
  WriteFile("/plain", "x");
  auto bad = engine_->ensureVirtualDirPath(base::Context::Background(), "root-id", "/plain/sub");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "/plain is a file, not a folder");
  auto ok = engine_->ensureVirtualDirPath(base::Context::Background(), "root-id", "/a/b/c");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->IsDir);
  EXPECT_EQ(ok->Path, "/a/b/c");
  // Folders created on the way are stored as synced.
  EXPECT_EQ(Get(store_->GetNodeByPath("/a/b")->Inode).State, db::StateSynced);
  // A trailing slash resolves to the same folder node instead of making another one.
  auto same = engine_->ensureVirtualDirPath(base::Context::Background(), "root-id", "/a/b/c/");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Inode, ok->Inode);
}

TEST_F(OffloadTest, RestoreReplacesOnlyItsOwnLink) {
  auto c = MacFile("Downloads/report.pdf", "pdf bytes");
  // Mode 0600 differs from MacFile's 0640, so the mode check after the restore shows it comes from
  // the node.
  ASSERT_EQ(::chmod(c.Path.c_str(), 0600), 0);
  auto node = Offload(c);
  ASSERT_TRUE(node) << node.error().message();
  // Saved so that re-offloading after the restore can be checked to make the same link.
  const std::string link = Link(c.Path);

  // A real file put there meanwhile.
  ASSERT_EQ(::unlink(c.Path.c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(c.Path, "new work", 0644));
  // A real file now stands at the origin, so the restore refuses and leaves "new work" alone.
  auto real = engine_->RestoreMacFile(base::Context::Background(), node->Inode);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message(), c.Path + " already exists and is not a Halvora link; not overwriting it");
  EXPECT_EQ(Read(c.Path), "new work");

  // A link that leads elsewhere.
  ASSERT_EQ(::unlink(c.Path.c_str()), 0);
  ASSERT_EQ(::symlink("/tmp/somewhere/report.pdf", c.Path.c_str()), 0);
  auto foreign = engine_->RestoreMacFile(base::Context::Background(), node->Inode);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), real.error().message());
  EXPECT_EQ(Link(c.Path), "/tmp/somewhere/report.pdf");
  // The foreign link was refused before any download: nothing was hydrated.
  EXPECT_EQ(files_->hydrations.load(), 0);

  // Its own link, under another mount path than the one it was made with.
  ASSERT_EQ(::unlink(c.Path.c_str()), 0);
  // A link that ends in the node's drive path under another mount prefix is still taken as the
  // offload's own and restored over.
  ASSERT_EQ(::symlink(("/Volumes/Other" + node->Path).c_str(), c.Path.c_str()), 0);
  auto ok = engine_->RestoreMacFile(base::Context::Background(), node->Inode);
  ASSERT_TRUE(ok) << ok.error().message();
  struct stat st;
  ASSERT_EQ(::lstat(c.Path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtime, c.Mtime);
  EXPECT_EQ(MD5Of(Read(c.Path)), MD5Of("pdf bytes"));
  // The restore leaves no ".halvora.restore" temporary file behind, and the node goes back to
  // synced.
  EXPECT_FALSE(base::ReadFile(c.Path + ".halvora.restore").has_value());
  EXPECT_EQ(Get(node->Inode).State, db::StateSynced);
  EXPECT_EQ(Activity("hydrate").at(0).Message, "Restored " + c.Path + " back to " + macos::Words().ssd);
  (void)link;

  // The node stays; offloading the restored file again reuses it and its cloud id.
  auto again = Offload(c);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Inode, node->Inode);
  EXPECT_EQ(again->GDriveID, node->GDriveID);
  EXPECT_EQ(Link(c.Path), link);
}

TEST_F(OffloadTest, RestoreIntoAnEmptyPlaceAndNeverAnArchive) {
  auto c = MacFile("Downloads/gone.txt", "keep me");
  auto node = Offload(c);
  ASSERT_TRUE(node) << node.error().message();
  // With nothing at the origin, the restore just writes the file there.
  ASSERT_EQ(::unlink(c.Path.c_str()), 0);
  ASSERT_TRUE(engine_->RestoreMacFile(base::Context::Background(), node->Inode));
  EXPECT_EQ(Read(c.Path), "keep me");

  // An archive's node names the folder it came from; restoring it would
  // put the archive where the folder was.
  std::string folder = home_ + "/Projects/app";
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  db::Node archive = WriteFile("/app.tar.gz", "tarball");
  // Gives a drive file an origin that is an existing folder. The restore must refuse instead of
  // putting the file in the folder's place.
  ASSERT_TRUE(store_->UpdateOffloadedMeta(archive.Inode, 7, 1, folder));
  auto r = engine_->RestoreMacFile(base::Context::Background(), archive.Inode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/app.tar.gz is not an offloaded Mac file");
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A drive file with no origin path at all.
  db::Node plain = WriteFile("/notes.txt", "n");
  auto none = engine_->RestoreMacFile(base::Context::Background(), plain.Inode);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "file has no original Mac path to restore to");
}

TEST_F(OffloadTest, ReoffloadNeverOverwritesADriveEdit) {
  auto c = MacFile("Downloads/draft.txt", "v1");
  auto node = Offload(c);
  ASSERT_TRUE(node);
  ASSERT_EQ(::unlink(c.Path.c_str()), 0);
  ASSERT_TRUE(engine_->RestoreMacFile(base::Context::Background(), node->Inode));
  // Edited through the drive, not uploaded yet.
  Rewrite(Get(node->Inode), "drive edit");
  // The restored Mac file is edited too, so both sides now differ.
  ASSERT_TRUE(base::WriteFileAtomic(c.Path, "mac edit", 0644));
  // The re-offload is refused. The drive edit, the dirty state and the Mac edit all survive.
  auto r = Offload(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/Mac/Downloads/draft.txt changed in the drive; left in place, will retry on next scan");
  EXPECT_EQ(Blob(Get(node->Inode)), "drive edit");
  EXPECT_EQ(Get(node->Inode).State, db::StateDirty);
  EXPECT_EQ(Read(c.Path), "mac edit");
}

// The scan saw a file; by the offload something else stands there. Nothing
// is uploaded, and neither the thing found nor what a link leads to is
// touched.
TEST_F(OffloadTest, SourceChangedSinceTheScanSendsNothing) {
  // Files outside the home folder, standing in for data the user may not read. Every case below
  // must leave them untouched.
  auto out = base::MakeTempDir("hv-offload-outside-");
  ASSERT_TRUE(out);
  const std::string secret = *out + "/secret.bin", secretDir = *out + "/dir";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root only", 0600));
  ASSERT_TRUE(base::MakeDirs(secretDir, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(secretDir + "/x.bin", "root only", 0600));
  // Records the file's device and inode, as the scanner would, so the offload can tell whether the
  // same file still stands at the path.
  auto scanned = [&](const std::string& rel) {
    auto c = MacFile(rel, "the user's bytes");
    struct stat st;
    EXPECT_EQ(::lstat(c.Path.c_str(), &st), 0);
    c.Dev = st.st_dev;
    c.Ino = st.st_ino;
    return c;
  };
  struct Case {
    const char* what;
    std::string rel;
    std::function<void(const scanner::Candidate&)> change;
    const char* reason;
  } cases[] = {
      {"swapped for a link", "Downloads/a.bin",
       [&](const scanner::Candidate& c) {
         ASSERT_EQ(::unlink(c.Path.c_str()), 0);
         ASSERT_EQ(::symlink(secret.c_str(), c.Path.c_str()), 0);
       },
       "changed since the scan"},
      {"replaced by another file", "Downloads/b.bin",
       [&](const scanner::Candidate& c) { ASSERT_TRUE(base::WriteFileAtomic(c.Path, "other bytes", 0644)); },
       "changed since the scan"},
      {"a folder on the way made a link", "Downloads/dir/x.bin",
       [&](const scanner::Candidate& c) {
         // The folder is moved away and replaced by a link to secretDir, so the same path now
         // resolves to x.bin through a link.
         ASSERT_EQ(::rename((home_ + "/Downloads/dir").c_str(), (*out + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink(secretDir.c_str(), (home_ + "/Downloads/dir").c_str()), 0);
         (void)c;
       },
       "changed since the scan"},
      {"a pipe in its place", "Downloads/c.bin",
       [&](const scanner::Candidate& c) {
         ASSERT_EQ(::unlink(c.Path.c_str()), 0);
         ASSERT_EQ(::mkfifo(c.Path.c_str(), 0600), 0);
       },
       "not a regular file"},
      {"another user's file", "Downloads/d.bin",
       [&](const scanner::Candidate& c) {
         // Only root can chown. For any other user the reason below is nullptr and the loop skips
         // this case.
         ASSERT_EQ(::chown(c.Path.c_str(), 65534, 65534), 0);
       },
       ::geteuid() == 0 ? "belongs to another user" : nullptr},
  };
  for (const Case& k : cases) {
    // Skips cases that cannot run as the current user.
    if (!k.reason) continue;
    SCOPED_TRACE(k.what);
    auto c = scanned(k.rel);
    k.change(c);
    auto r = Offload(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.reason);
    // No case leaves a drive node for the file.
    EXPECT_FALSE(store_->GetNodeByPath("/Mac/Downloads/" + c.RelPath));
  }
  EXPECT_EQ(cloud_->uploads.load(), 0);
  // Neither the outside file nor the file behind the linked folder was read into the cloud or
  // changed.
  EXPECT_EQ(Read(secret), "root only");
  EXPECT_EQ(Read(secretDir + "/x.bin"), "root only");
  (void)base::RemoveAll(*out);
}

// The file swapped for a link to a root-only file while it uploads: what
// was opened is what is sent, the swap is found before the link goes in,
// and the root-only bytes are nowhere in the cloud, its trash included.
TEST_F(OffloadTest, SourceSwappedForALinkDuringTheUploadNeverSendsWhatItLeadsTo) {
  auto out = base::MakeTempDir("hv-offload-outside-");
  ASSERT_TRUE(out);
  const std::string secret = *out + "/secret.bin";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "root only secret bytes", 0600));
  auto c = MacFile("Downloads/swap.bin", "the user's bytes");
  // The swap happens after the offload has opened the file but before the upload runs.
  cloud_->beforeUpload = [&] {
    ASSERT_EQ(::unlink(c.Path.c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), c.Path.c_str()), 0);
  };
  auto r = Offload(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kChanged);
  // The link that was put there is not replaced or removed.
  EXPECT_EQ(Link(c.Path), secret) << "what was put there is left as it is";
  EXPECT_FALSE(store_->GetNodeByPath("/Mac/Downloads/swap.bin"));
  int files = 0;
  // Walks all of the sandbox cloud's storage, trash included, and checks that no regular file
  // holds the secret bytes.
  walk::Walk(cloud_->baseDir(), {}, [&](const walk::Entry& e) {
    if (e.ok() && S_ISREG(e.st.st_mode)) {
      ++files;
      EXPECT_NE(Read(e.path), "root only secret bytes") << e.path;
    }
    return walk::Action::kContinue;
  });
  // The user's bytes that were sent still sit in the trash, so the walk must find at least one
  // file.
  EXPECT_GE(files, 1) << "the copy that was sent sits in the cloud's trash";
  (void)base::RemoveAll(*out);
}

TEST(OffloadProgressTest, ThinnedToTwoPointsOr250ms) {
  std::vector<events::Event> got;
  // The clock starts at an arbitrary nonzero point. The lambda captures t by reference, so the
  // test moves time forward by changing t.
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  OffloadProgress p([&](events::Event e) { got.push_back(std::move(e)); }, "/Mac/D/f.iso", "f.iso",
                    [&] { return t; });
  p(0, 0);  // no total: nothing
  for (int64_t done = 0; done <= 1000; done += 5) p(done, 1000);  // half a point a step, no time passing
  std::vector<int> pcts;
  for (auto& e : got) pcts.push_back(e.Progress);
  // With time frozen, only even percentages pass the 2-point gap. 0 is published as the first
  // event, 1 is dropped, 2 passes, and so on up to 100, giving 51 events.
  std::vector<int> want;
  for (int i = 0; i <= 100; i += 2) want.push_back(i);
  EXPECT_EQ(pcts, want);

  got.clear();
  // Publishing also starts the 250 ms window, so this jump lets the next call through even though
  // its percentage fell from 100 to 50.
  t += 300ms;
  p(1001, 2000);  // 50%: less than 2 points since 100, but 250 ms passed
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "Uploading f.iso (50%)");
  EXPECT_EQ(got[0].Bytes, 1001);
  EXPECT_EQ((*got[0].Data)["total_bytes"], 2000);
  EXPECT_EQ((*got[0].Data)["speed_bps"], 3336);  // 1001 bytes in 0.3 s
  EXPECT_EQ((*got[0].Data)["eta_seconds"], 0);   // 999 / 3336
  // Still 50% with no time passed since the last event, so this call is dropped.
  p(1002, 2000);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(OffloadTest, AutomaticOffloadMovesOneStaleFileWithoutPressure) {
  // Dates a file's access and modification times 90 days back, past StaleDays=30.
  auto old = [&](const std::string& rel, size_t mib) {
    auto c = MacFile(rel, std::string(mib << 20, 'z'));
    int64_t longAgo = ::time(nullptr) - 90 * 86400;
    struct timespec ts[2] = {{longAgo, 0}, {longAgo, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, c.Path.c_str(), ts, 0), 0);
    return c;
  };
  auto a = old("Downloads/a.bin", 2);
  auto b = old("Downloads/b.bin", 1);
  // The largest file, but recent, so it is not stale.
  auto fresh = MacFile("Downloads/fresh.bin", std::string(3 << 20, 'f'));
  auto ctx = base::Context::Background();

  // With the feature off, nothing moves even though the drive is mounted.
  cfg_->Update([](config::Config& c) { c.AutoOffloadMacFolders = false; });
  EXPECT_EQ(engine_->AutoOffloadMacFoldersUnderPressure(ctx, mount_, true, 5).files, 0);
  cfg_->Update([](config::Config& c) { c.AutoOffloadMacFolders = true; });
  // With the feature on but the drive reported unmounted (third argument false), nothing moves.
  EXPECT_EQ(engine_->AutoOffloadMacFoldersUnderPressure(ctx, mount_, false, 5).files, 0);
  {
    // A batch or an archive at work: the pass leaves at once rather than
    // wait for it (waiting here, with the lock held by this thread, would
    // never end).
    std::lock_guard busy(engine_->OffloadMutex());
    EXPECT_EQ(engine_->AutoOffloadMacFoldersUnderPressure(ctx, mount_, true, 5).files, 0);
  }
  EXPECT_EQ(cloud_->uploads.load(), 0);

  // With nothing in the way, one pass moves only a, the 2 MiB stale file, so bytes is 2 << 20 =
  // 2097152. b and fresh stay real files.
  auto moved = engine_->AutoOffloadMacFoldersUnderPressure(ctx, mount_, true, 5);
  EXPECT_EQ(moved.files, 1);
  EXPECT_EQ(moved.bytes, 2 << 20);
  EXPECT_NE(Link(a.Path), "<not a link>");
  EXPECT_EQ(Link(b.Path), "<not a link>");
  EXPECT_EQ(Link(fresh.Path), "<not a link>");

  // Under pressure the largest go, fresh or not, until the pressure ends.
  int calls = 0;
  {
    // Only the first disk query reports 1% free, because ++calls < 2 is true only when calls
    // becomes 1. Later queries report 50%, so the pressure ends after one file.
    std::lock_guard l(diskMu_);
    diskFn_ = [&] {
      macos::DiskUsageInfo d = disk_;
      d.FreePercent = ++calls < 2 ? 1 : 50;
      return d;
    };
  }
  moved = engine_->AutoOffloadMacFoldersUnderPressure(ctx, mount_, true, 5);
  // The one file moved under pressure is fresh, the 3 MiB file, even though it is not stale.
  EXPECT_EQ(moved.files, 1);
  EXPECT_NE(Link(fresh.Path), "<not a link>");
}

TEST_F(OffloadTest, EvictionLoopOffloadsAStaleFileByItself) {
  auto c = MacFile("Downloads/old.iso", std::string(2 << 20, 'o'));
  int64_t longAgo = ::time(nullptr) - 90 * 86400;
  struct timespec ts[2] = {{longAgo, 0}, {longAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, c.Path.c_str(), ts, 0), 0);
  // Builds a separate engine whose timers can be set, in place of the fixture's engine.
  Options o = EngineOptions();
  o.evictPeriod = 50ms;  // the age tick; nothing else runs
  // The other loops wait an hour, so within the 20 s wait only the evict tick can offload the
  // file.
  o.uploadPeriod = o.changesPeriod = o.pressurePeriod = o.startupProbeDelay = 1h;
  MakeEngine(o);
  // The engine sees the drive as mounted at mount_, and its automatic offload hook runs the same
  // pass the earlier test calls directly.
  engine_->SetMountStatusFunc([this] { return std::pair<std::string, bool>{mount_, true}; });
  engine_->SetAutoOffloadHook([e = engine_.get()](const base::Context& ctx, const std::string& path, bool mounted,
                                                  int most) { (void)e->AutoOffloadMacFoldersUnderPressure(ctx, path, mounted, most); });
  engine_->Start(base::Context::Background());
  // Polls every 20 ms for up to 20 s, then stops the engine before checking the link.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (Link(c.Path) == "<not a link>" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  engine_->Stop();
  EXPECT_EQ(Link(c.Path), mount_ + "/Mac/Downloads/old.iso");
}

// The drive moves: the links the offloads left follow it, each renamed over
// the old one, and nothing else changes. A shortcut the user made to a
// drive file, a link the user put at an offloaded file's place leading
// elsewhere, and a file restored in place of its link are all left as they
// are, whatever they point at.
TEST_F(OffloadTest, LinksFollowTheMountPathAndNothingElseChanges) {
  auto a = MacFile("Downloads/a.bin", std::string(200000, 'a'));
  auto b = MacFile("Downloads/deep/er/b.bin", std::string(200000, 'b'));
  auto swapped = MacFile("Downloads/swapped.bin", std::string(200000, 's'));
  auto restored = MacFile("Downloads/restored.bin", std::string(200000, 'r'));
  // All four offload. Then restored is restored, swapped gets a link to elsewhere, and a shortcut
  // into the drive is added.
  for (const auto* c : {&a, &b, &swapped, &restored}) ASSERT_TRUE(Offload(*c)) << c->Path;
  auto restoredNode = store_->GetNodeByPath("/Mac/Downloads/restored.bin");
  ASSERT_TRUE(restoredNode);
  ASSERT_TRUE(engine_->RestoreMacFile(base::Context::Background(), restoredNode->Inode));
  ASSERT_EQ(::unlink(swapped.Path.c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", swapped.Path.c_str()), 0);
  const std::string shortcut = home_ + "/Downloads/to-a";
  ASSERT_EQ(::symlink((mount_ + "/Mac/Downloads/a.bin").c_str(), shortcut.c_str()), 0);
  // A root daemon's new link keeps the old one's owner, not root.
  const bool root = ::geteuid() == 0;
  if (root) {
    // As root, a's link is handed to uid 65534, so the check after the move shows the new link
    // keeps that owner.
    ASSERT_EQ(::lchown(a.Path.c_str(), 65534, 65534), 0);
  }

  const std::string moved = home_ + "/Moved";
  // The new mount path ends in a slash. The recorded path and the new links carry no trailing
  // slash.
  cfg_->Update([&](config::Config& c) { c.MountPath = moved + "/"; });
  RepointTotals r = engine_->RepointOffloadLinks();
  // Only a and b are still the offload's own links. swapped, the shortcut and restored are left as
  // they are.
  EXPECT_EQ(r.repointed, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(Link(a.Path), moved + "/Mac/Downloads/a.bin");
  EXPECT_EQ(Link(b.Path), moved + "/Mac/Downloads/deep/er/b.bin");
  EXPECT_EQ(Link(swapped.Path), "/etc/hostname");
  EXPECT_EQ(Link(shortcut), mount_ + "/Mac/Downloads/a.bin");
  EXPECT_EQ(Read(restored.Path), std::string(200000, 'r'));
  struct stat st;
  // No temporary ".halvora.link" names are left after the rename.
  for (const auto* c : {&a, &b}) EXPECT_NE(::lstat((c->Path + ".halvora.link").c_str(), &st), 0) << c->Path;
  if (root) {
    ASSERT_EQ(::lstat(a.Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(::lstat(b.Path.c_str(), &st), 0);
    // b's link was made by root and keeps root as its owner.
    EXPECT_EQ(st.st_uid, 0u);
  }
  // The new mount path is recorded once every link has moved.
  EXPECT_EQ(*store_->GetKV("offload_link_mount"), moved);

  // A moved link is still the offload's own: it is restored over.
  auto aNode = store_->GetNodeByPath("/Mac/Downloads/a.bin");
  ASSERT_TRUE(aNode);
  // The restore accepts a link that was repointed.
  ASSERT_TRUE(engine_->RestoreMacFile(base::Context::Background(), aNode->Inode));
  EXPECT_EQ(Read(a.Path), std::string(200000, 'a'));

  // And back: only what is still a link of ours moves.
  cfg_->Update([&](config::Config& c) { c.MountPath = mount_; });
  r = engine_->RepointOffloadLinks();
  // a was restored in the meantime, so moving back repoints only b.
  EXPECT_EQ(r.repointed, 1);
  EXPECT_EQ(Link(b.Path), mount_ + "/Mac/Downloads/deep/er/b.bin");
}

// A folder on the way to a place swapped for a link (to a folder holding
// what looks like one of our links) is never passed: that link stays, the
// failure is counted, and the new place is not recorded as reached, so the
// next start tries again.
TEST_F(OffloadTest, RepointingNeverPassesALinkOnTheWay) {
  auto c = MacFile("Downloads/sub/x.bin", std::string(200000, 'x'));
  ASSERT_TRUE(Offload(c));
  const std::string elsewhere = home_ + "/elsewhere";
  // sub is moved away and replaced by a link to its new place, so x.bin's link is reachable
  // through Downloads/sub.
  ASSERT_EQ(::rename((home_ + "/Downloads/sub").c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home_ + "/Downloads/sub").c_str()), 0);

  cfg_->Update([&](config::Config& cf) { cf.MountPath = home_ + "/Moved"; });
  RepointTotals r = engine_->RepointOffloadLinks();
  // The link on the way is not followed: nothing is repointed, one failure is counted, and x.bin
  // still points at the old mount.
  EXPECT_EQ(r.repointed, 0);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(Link(elsewhere + "/x.bin"), mount_ + "/Mac/Downloads/sub/x.bin");
  // The new mount path is not recorded, so a later call looks at the link again.
  EXPECT_NE(store_->GetKV("offload_link_mount").value_or(""), home_ + "/Moved");
  EXPECT_EQ(engine_->RepointOffloadLinks().failed, 1) << "looked at again, not taken as done";
}

// A batch that started before the drive moved must not leave a link to the
// old place: the file stays as it is, to be offloaded again later.
TEST_F(OffloadTest, OffloadForAMountPathThatMovedLeavesTheFile) {
  auto c = MacFile("Downloads/late.bin", std::string(200000, 'l'));
  // The config now names another mount path, while Offload() still passes the old mount_.
  cfg_->Update([&](config::Config& cf) { cf.MountPath = home_ + "/Moved"; });
  auto node = Offload(c);
  ASSERT_FALSE(node);
  // The refusal names the new place, and the file stays a real file with its bytes.
  EXPECT_NE(node.error().message().find("the drive moved to " + home_ + "/Moved"), std::string::npos)
      << node.error().message();
  EXPECT_EQ(Link(c.Path), "<not a link>");
  EXPECT_EQ(Read(c.Path), std::string(200000, 'l'));
}

// A cloud on the same disk: the automatic offload moves nothing, stale or
// pressed, while the user's own offload of the same file still goes.
TEST_F(OffloadTest, AutomaticOffloadStandsStillWhileAMoveFreesNothing) {
  auto c = MacFile("Downloads/old.iso", std::string(2 << 20, 'o'));
  int64_t longAgo = ::time(nullptr) - 90 * 86400;
  struct timespec ts[2] = {{longAgo, 0}, {longAgo, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, c.Path.c_str(), ts, 0), 0);
  Options o = EngineOptions();
  // Reports a reason why moving files frees no disk space. The automatic offload stands still
  // while a reason is given.
  o.movesFreeNothing = [] { return std::string("the cloud shares this disk"); };
  MakeEngine(o);
  cfg_->Update([](config::Config& cf) { cf.AutoOffloadMacFolders = true; });
  auto ctx = base::Context::Background();

  // With no pressure (50% free) and with pressure (1% free), the automatic pass moves nothing.
  for (double freePercent : {50.0, 1.0}) {
    SetDisk(freePercent);
    EXPECT_EQ(engine_->AutoOffloadMacFoldersUnderPressure(ctx, mount_, true, 5).files, 0) << freePercent;
  }
  EXPECT_EQ(cloud_->uploads.load(), 0);
  EXPECT_EQ(Link(c.Path), "<not a link>");

  // The user's own offload still runs and makes the link.
  auto node = engine_->OffloadMacFile(ctx, c, mount_, true);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(Link(c.Path), mount_ + "/Mac/Downloads/old.iso");
  // Moved, but the disk got nothing back: the row counts nothing freed.
  auto rows = Activity("evict");
  ASSERT_EQ(rows.size(), 1u);
  // The evict row records 0 bytes freed and puts the reason in its message instead of the
  // reclaimed wording.
  EXPECT_EQ(rows[0].Bytes, 0);
  EXPECT_EQ(rows[0].Message, "Offloaded " + c.Path + " to cloud (the cloud shares this disk; symlink kept)");
}

}  // namespace
}  // namespace halvora::tiering::testing
