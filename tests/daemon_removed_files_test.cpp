// Files removed from the mounted drive while Google refuses some of the
// trash calls, against the real daemon and the fake Google server: however
// many syncs and a restart later, none comes back into the drive, none is
// left live at Google, and every other file is intact. A file restored
// from Recently Deleted comes back once, under its Google id; a purge
// removes the Google copy and refuses an id that is not in the list. A
// file removed while a program holds it open keeps its entry through a
// restart of the daemon before the program closes it, and when a new file
// takes its name before then.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gdrive/testing/fake_google.h"
#include "fake_google_env.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using gdrive::testing::Fault;

// How many files the first test removes, and keeps.
constexpr int kRemoved = 60;
constexpr int kKept = 20;

class RemovedFiles : public ::testing::Test {
 protected:
  ::testing::AssertionResult StartOnGoogle() { return StartOnFakeGoogle(d_, fake_); }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream f(d_.mount_ + "/" + name);
    f << content;
    ASSERT_TRUE(f.good()) << name;
  }

  // The Google files not in the trash, by name.
  std::multimap<std::string, gdrive::testing::FakeFile> LiveAtGoogle() {
    std::multimap<std::string, gdrive::testing::FakeFile> out;
    for (auto& f : fake_.Files())
      if (!f.trashed) out.emplace(f.name, f);
    return out;
  }

  // Waits until Google holds each file once with its contents and the
  // drive has nothing left to upload; their Google ids by name. The
  // uploads go by themselves, as after any write: the change feed, which
  // only Sync Now or its slow poll reads, still lists them afterwards.
  std::map<std::string, std::string> WaitUploaded(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> ids;
    bool done = Eventually(
        [&] {
          auto live = LiveAtGoogle();
          ids.clear();
          for (const auto& [name, content] : files) {
            if (live.count(name) != 1 || live.find(name)->second.content != content) return false;
            ids[name] = live.find(name)->second.id;
          }
          return d_.Status()["stats"].value("dirty_files", -1) == 0;
        },
        120s);
    EXPECT_TRUE(done) << ids.size() << " of " << files.size() << " uploaded\n" << d_.Log();
    return ids;
  }

  int64_t PendingOps() { return d_.Status()["stats"].value("pending_ops", int64_t{-1}); }

  Reply Sync() {
    Reply r = d_.Call("POST", "/api/actions/sync");
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  }

  // The names the drive's top folder lists.
  std::multiset<std::string> DriveNames() {
    std::multiset<std::string> out;
    json listing = d_.Call("GET", "/api/files?path=%2F").json;
    if (listing.is_object())
      for (const auto& n : listing["nodes"]) out.insert(n.value("name", ""));
    return out;
  }

  json DriveNode(const std::string& name) {
    json listing = d_.Call("GET", "/api/files?path=%2F").json;
    if (listing.is_object())
      for (const auto& n : listing["nodes"])
        if (n.value("name", "") == name) return n;
    return nullptr;
  }

  // Names in the drive's top folder that the mount program hides files under.
  std::vector<std::string> HiddenNames() {
    std::vector<std::string> out;
    for (const std::string& n : DriveNames())
      if (n.starts_with(".halvora-silly-")) out.push_back(n);
    return out;
  }

  // The Recently Deleted entries by path.
  std::map<std::string, json> DeletedByPath() {
    std::map<std::string, json> out;
    json listed = d_.Call("GET", "/api/deleted").json;
    if (listed.is_object())
      for (const auto& f : listed["files"]) out[f.value("path", "")] = f;
    return out;
  }

  // Trash calls for this Google id answer 500, times times.
  void FailTrash(const std::string& id, int times) {
    fake_.AddFault(Fault{.method = "PATCH", .pathPrefix = "/drive/v3/files/" + id, .status = 500, .times = times});
  }

  gdrive::testing::FakeGoogle fake_;
  RunningDaemon d_{"hv-removed-"};
};

TEST_F(RemovedFiles, StayRemovedThroughFailedTrashCallsSyncsAndARestart) {
  if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  ASSERT_TRUE(StartOnGoogle()) << d_.Log();

  // Files Recently Deleted keeps, and a few it does not (temporary names).
  std::map<std::string, std::string> removed, kept;
  for (int i = 0; i < kRemoved; ++i) {
    std::string name = "removed-" + std::to_string(i) + (i % 10 == 9 ? ".tmp" : ".txt");
    removed[name] = "removed file " + std::to_string(i) + "\n";
  }
  for (int i = 0; i < kKept; ++i) kept["kept-" + std::to_string(i) + ".txt"] = "kept file " + std::to_string(i) + "\n";
  for (const auto& [name, content] : removed) ASSERT_NO_FATAL_FAILURE(Write(name, content));
  for (const auto& [name, content] : kept) ASSERT_NO_FATAL_FAILURE(Write(name, content));
  std::map<std::string, std::string> all = removed;
  all.insert(kept.begin(), kept.end());
  auto ids = WaitUploaded(all);
  ASSERT_EQ(ids.size(), all.size());

  // The first four trash calls fail, whichever files they are for, and
  // then one in five files fails once more.
  fake_.AddFault(Fault{.method = "PATCH", .pathPrefix = "/drive/v3/files/", .status = 500, .times = 4});
  int n = 0, failures = 4;
  for (const auto& [name, content] : removed) {
    ASSERT_EQ(::unlink((d_.mount_ + "/" + name).c_str()), 0) << name;
    if (++n > 4 && n % 5 == 0) FailTrash(ids[name], 1), ++failures;
  }

  // Removed files the drive shows again.
  auto back = [&] {
    auto names = DriveNames();
    int count = 0;
    for (const auto& [name, content] : removed)
      count += names.count(name) > 0 || ReadWhole(d_.mount_ + "/" + name) != "<missing>";
    return count;
  };

  // Google was asked to trash each removed file at least once.
  auto everyDeleteTried = [&] {
    std::set<std::string> asked;
    for (const auto& r : fake_.Requests())
      if (r.method == "PATCH" && r.path.starts_with("/drive/v3/files/")) asked.insert(r.path);
    return asked.size() >= removed.size();
  };

  // Syncs until every delete was tried: the feed lists every upload again,
  // the refused deletes wait for their next turn.
  int syncs = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        Sync();
        EXPECT_EQ(back(), 0) << "removed files back in the drive after sync " << ++syncs;
        return everyDeleteTried();
      },
      120s))
      << d_.Log();

  // A restart, then syncs until Google has taken every delete.
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
  ASSERT_TRUE(StartOnGoogle()) << d_.Log();
  ASSERT_TRUE(Eventually(
      [&] {
        Sync();
        return PendingOps() == 0;
      },
      120s))
      << PendingOps() << " operations still queued\n"
      << d_.Log();
  Sync();
  int refused = 0;
  for (const auto& r : fake_.Requests()) refused += r.method == "PATCH" && r.status == 500;
  EXPECT_EQ(refused, failures) << "every scripted refusal was met: the test proves what it says";

  auto live = LiveAtGoogle();
  auto names = DriveNames();
  int liveAtGoogle = 0;
  for (const auto& [name, content] : removed) liveAtGoogle += live.count(name) > 0;
  EXPECT_EQ(back(), 0) << "removed files back in the drive, of " << removed.size();
  EXPECT_EQ(liveAtGoogle, 0) << "removed files live at Google, of " << removed.size();
  for (const auto& [name, content] : kept) {
    EXPECT_EQ(ReadWhole(d_.mount_ + "/" + name), content) << name;
    EXPECT_EQ(names.count(name), 1u) << name;
    ASSERT_EQ(live.count(name), 1u) << name;
    EXPECT_EQ(live.find(name)->second.id, ids[name]) << name;
    EXPECT_EQ(live.find(name)->second.content, content) << name;
  }
  EXPECT_EQ(names.size(), kept.size());
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
}

TEST_F(RemovedFiles, RestoreBringsAFileBackOnceAndPurgeRemovesTheGoogleCopy) {
  if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  ASSERT_TRUE(StartOnGoogle()) << d_.Log();
  const std::map<std::string, std::string> files = {
      {"restored.txt", "brought back\n"}, {"purged-queued.txt", "purged early\n"}, {"purged-trashed.txt", "purged late\n"}};
  for (const auto& [name, content] : files) ASSERT_NO_FATAL_FAILURE(Write(name, content));
  auto ids = WaitUploaded(files);
  ASSERT_EQ(ids.size(), files.size());

  // Two deletes refused, one taken.
  FailTrash(ids["restored.txt"], 1);
  FailTrash(ids["purged-queued.txt"], 1);
  for (const auto& [name, content] : files) ASSERT_EQ(::unlink((d_.mount_ + "/" + name).c_str()), 0) << name;
  Sync();
  // A sync asked for while the upload loop's own pass empties the queue
  // leaves the deletes to that pass.
  ASSERT_TRUE(Eventually([&] { return fake_.File(ids["purged-trashed.txt"])->trashed; }));
  ASSERT_FALSE(fake_.File(ids["restored.txt"])->trashed);

  std::map<std::string, int64_t> entry;
  Reply listed = d_.Call("GET", "/api/deleted");
  for (const auto& f : listed.json["files"]) entry[f.value("name", "")] = f.value("id", int64_t{0});
  ASSERT_EQ(entry.size(), files.size()) << listed.body;

  Reply r = d_.Call("POST", "/api/deleted/restore", json{{"ids", json::array({entry["restored.txt"]})}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json, json({{"restored", json::array({"/restored.txt"})}, {"errors", json::array()}}));
  for (int i = 0; i < 2; ++i) Sync();
  EXPECT_EQ(DriveNames().count("restored.txt"), 1u);
  EXPECT_EQ(DriveNames().size(), 1u) << "one file in the drive: the restored one";
  EXPECT_EQ(DriveNode("restored.txt").value("gdrive_id", ""), ids["restored.txt"]);
  EXPECT_EQ(ReadWhole(d_.mount_ + "/restored.txt"), "brought back\n");
  auto live = LiveAtGoogle();
  ASSERT_EQ(live.count("restored.txt"), 1u);
  EXPECT_EQ(live.find("restored.txt")->second.id, ids["restored.txt"]);

  // A purge Google refuses keeps its entry; an id that is not in the list
  // is an error, not a purge.
  fake_.AddFault(Fault{.method = "DELETE", .pathPrefix = "/drive/v3/files/" + ids["purged-trashed.txt"], .status = 500});
  r = d_.Call("POST", "/api/deleted/purge",
              json{{"ids", json::array({entry["purged-queued.txt"], entry["purged-trashed.txt"], 987654})}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["purged"], 1) << r.body;
  ASSERT_EQ(r.json["errors"].size(), 2u) << r.body;
  EXPECT_EQ(r.json["errors"][1], "not in Recently Deleted any more");
  r = d_.Call("POST", "/api/deleted/purge", json{{"ids", json::array({entry["purged-trashed.txt"]})}}.dump());
  EXPECT_EQ(r.json, json({{"purged", 1}, {"errors", json::array()}})) << r.body;
  r = d_.Call("POST", "/api/deleted/purge", R"({"ids":[987654]})");
  EXPECT_EQ(r.json, json({{"purged", 0}, {"errors", json::array({"not in Recently Deleted any more"})}})) << r.body;

  ASSERT_TRUE(Eventually(
      [&] {
        Sync();
        return PendingOps() == 0;
      },
      60s))
      << PendingOps() << " operations still queued\n"
      << d_.Log();
  EXPECT_FALSE(fake_.File(ids["purged-queued.txt"])) << "purged: gone from Google, trash included";
  EXPECT_FALSE(fake_.File(ids["purged-trashed.txt"]));
  EXPECT_EQ(DriveNames(), std::multiset<std::string>{"restored.txt"});
  EXPECT_EQ(d_.Call("GET", "/api/deleted").json["files"], json::array());
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
}

// A program removes a file it holds open, and the daemon goes away before
// the program closes it: killed, the drive and its mount program ridden
// out, the program writes on and closes; stopped, the drive goes with it
// and the next mount program clears the hidden file. Either way the file
// is in Recently Deleted under its own name, with every byte written.
TEST_F(RemovedFiles, AFileRemovedWhileOpenKeepsItsEntryThroughADaemonRestart) {
  if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  ASSERT_TRUE(StartOnGoogle()) << d_.Log();
  ASSERT_EQ(::mkdir((d_.mount_ + "/keep").c_str(), 0755), 0) << strerror(errno);

  struct Case {
    const char* name;
    bool kill;  // SIGKILL, or SIGTERM
  };
  const std::vector<Case> cases = {{"held-killed.txt", true}, {"held-stopped.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d_.mount_ + "/keep/" + c.name;
    const std::string before(2500, c.kill ? 'k' : 's');
    const std::string after = "written after the restart\n";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    ASSERT_EQ(::unlink(path.c_str()), 0) << strerror(errno);
    ASSERT_EQ(HiddenNames().size(), 1u) << "the removed file lives on under a hidden name";

    std::string want = before;
    if (c.kill) {
      d_.Kill();
      ASSERT_TRUE(StartOnGoogle()) << d_.Log();
      ASSERT_NE(d_.Log().find("Reconnected the drive"), std::string::npos) << d_.Log();
      ASSERT_EQ(::write(fd, after.data(), after.size()), static_cast<ssize_t>(after.size())) << strerror(errno);
      EXPECT_EQ(::close(fd), 0) << strerror(errno);
      want += after;
    } else {
      ASSERT_EQ(d_.Stop(), 0) << d_.Log();
      // Its drive was taken down under it: nothing holds the file now.
      (void)::close(fd);
      ASSERT_TRUE(StartOnGoogle()) << d_.Log();
    }
    ASSERT_TRUE(Eventually([&] { return HiddenNames().empty(); })) << d_.Log();

    auto entries = DeletedByPath();
    ASSERT_EQ(entries.count("/keep/" + std::string(c.name)), 1u) << d_.Call("GET", "/api/deleted").body;
    const json& entry = entries["/keep/" + std::string(c.name)];
    EXPECT_EQ(entry.value("name", ""), c.name);
    EXPECT_EQ(entry.value("size", int64_t{0}), static_cast<int64_t>(want.size()));
    Reply r = d_.Call("POST", "/api/deleted/restore", json{{"ids", json::array({entry.value("id", int64_t{0})})}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["restored"], json::array({"/keep/" + std::string(c.name)})) << r.body;
    // The mount program may still take the name for one it knows is missing.
    EXPECT_TRUE(Eventually([&] { return ReadWhole(path) == want; })) << ReadWhole(path).size() << " bytes";
  }
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
}

// rm of two synced files, one of them held open, and new files under both
// names before the program holding it lets go: both removed files are in
// Recently Deleted, the held one comes back with its contents from
// Google's trash, and the new files are untouched. A file an editor saves
// over (a rename onto it) while it is open is overwritten, not deleted.
TEST_F(RemovedFiles, AFileRemovedWhileOpenKeepsItsEntryWhenANewFileTakesItsName) {
  if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  ASSERT_TRUE(StartOnGoogle()) << d_.Log();
  ASSERT_EQ(::mkdir((d_.mount_ + "/RC2").c_str(), 0755), 0) << strerror(errno);
  std::string lines;
  for (int i = 1; i <= 1000; ++i) lines += std::to_string(i) + "\n";
  const std::map<std::string, std::string> files = {
      {"closed.log", lines}, {"open.log", lines}, {"edited.log", "before the edit\n"}};
  for (const auto& [name, content] : files) ASSERT_NO_FATAL_FAILURE(Write("RC2/" + name, content));
  auto ids = WaitUploaded(files);
  ASSERT_EQ(ids.size(), files.size());

  const std::string dir = d_.mount_ + "/RC2/";
  int held = ::open((dir + "open.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << strerror(errno);
  int edited = ::open((dir + "edited.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(edited, 0) << strerror(errno);
  ASSERT_EQ(::unlink((dir + "closed.log").c_str()), 0) << strerror(errno);
  ASSERT_EQ(::unlink((dir + "open.log").c_str()), 0) << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(Write("RC2/closed.log", "new\n"));
  ASSERT_NO_FATAL_FAILURE(Write("RC2/open.log", "new\n"));
  ASSERT_NO_FATAL_FAILURE(Write("RC2/edited.log.new", "after the edit\n"));
  ASSERT_EQ(::rename((dir + "edited.log.new").c_str(), (dir + "edited.log").c_str()), 0) << strerror(errno);
  ASSERT_EQ(HiddenNames().size(), 2u) << "the held files live on under hidden names";
  for (const auto& e : std::filesystem::directory_iterator(d_.mount_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".halvora-silly-")) << "listed: " << e.path();
  ASSERT_EQ(::close(held), 0);
  ASSERT_EQ(::close(edited), 0);
  ASSERT_TRUE(Eventually([&] { return HiddenNames().empty(); })) << d_.Log();

  auto entries = DeletedByPath();
  std::set<std::string> paths;
  for (const auto& [path, entry] : entries) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{"/RC2/closed.log", "/RC2/open.log"}));
  ASSERT_EQ(entries.count("/RC2/open.log"), 1u);
  Sync();
  ASSERT_TRUE(Eventually([&] { return PendingOps() == 0; })) << PendingOps() << " operations still queued";
  ASSERT_TRUE(fake_.File(ids["open.log"]));
  EXPECT_TRUE(fake_.File(ids["open.log"])->trashed);

  Reply r = d_.Call("POST", "/api/deleted/restore",
                    json{{"ids", json::array({entries["/RC2/open.log"].value("id", int64_t{0})})}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["restored"], json::array({"/RC2/open (restored).log"})) << r.body;
  EXPECT_TRUE(Eventually([&] { return ReadWhole(dir + "open (restored).log") == lines; }))
      << ReadWhole(dir + "open (restored).log").size() << " bytes";
  EXPECT_EQ(ReadWhole(dir + "open.log"), "new\n");
  EXPECT_EQ(ReadWhole(dir + "closed.log"), "new\n");
  EXPECT_EQ(ReadWhole(dir + "edited.log"), "after the edit\n");
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
}

}  // namespace
}  // namespace halvora::testing
