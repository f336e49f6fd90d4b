// Removing many synced files from the mounted drive, against the real
// daemon: the queue of cloud deletes they leave empties on its own, on the
// simulated cloud and on the fake Google server. At Google the deletes go in
// batch requests under a rate limit, some of their calls refused: each
// refused call is tried again by itself, none is lost, no removed file
// comes back, and the calls that kept failing are told in one activity row
// with their count, not a row per file.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "gdrive/testing/fake_google.h"
#include "fake_google_env.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using gdrive::testing::Fault;

int64_t PendingOps(RunningDaemon& d) { return d.Status()["stats"].value("pending_ops", int64_t{-1}); }
int64_t DirtyFiles(RunningDaemon& d) { return d.Status()["stats"].value("dirty_files", int64_t{-1}); }

// Plain files in a folder whose names start with prefix.
int FilesIn(const std::string& dir, const std::string& prefix) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_type == DT_REG && std::string(e->d_name).starts_with(prefix);
    ::closedir(d);
  }
  return n;
}

// The activity rows of type error whose message holds text.
std::vector<json> ErrorRows(RunningDaemon& d, const std::string& text) {
  std::vector<json> out;
  json rows = d.Call("GET", "/api/activity").json;
  if (!rows.is_array()) return out;
  for (const auto& r : rows)
    if (r.value("event_type", "") == "error" && r.value("message", "").find(text) != std::string::npos)
      out.push_back(r);
  return out;
}

// More than the old pass-by-pass drain could take in the wait's limit
// (about 2.5 a second), few enough for a CI run.
constexpr int kSimulatedFiles = 600;

TEST(DeleteDrain, RemovedFilesLeaveNoQueueOnTheSimulatedCloud) {
  if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  RunningDaemon d("hv-drain-sim-");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.KeepFilesLocal());
  ASSERT_TRUE(Eventually([&] { return d.Mounted(); })) << d.Mount().dump() << "\n" << d.Log();
  const std::string cloud = d.cache_ + "/simulated-cloud";

  ASSERT_EQ(::mkdir((d.mount_ + "/bulk").c_str(), 0755), 0);
  for (int i = 0; i < kSimulatedFiles; ++i) {
    std::ofstream f(d.mount_ + "/bulk/f" + std::to_string(i) + ".txt");
    f << "file " << i << "\n";
    ASSERT_TRUE(f.good()) << i;
  }
  ASSERT_TRUE(Eventually([&] { return DirtyFiles(d) == 0 && FilesIn(cloud, "sim-file-") == kSimulatedFiles; }))
      << DirtyFiles(d) << " files still to upload\n" << d.Log();

  for (int i = 0; i < kSimulatedFiles; ++i)
    ASSERT_EQ(::unlink((d.mount_ + "/bulk/f" + std::to_string(i) + ".txt").c_str()), 0) << i;
  ASSERT_EQ(::rmdir((d.mount_ + "/bulk").c_str()), 0);

  // The drive's own passes empty the queue: nobody asks for a sync.
  ASSERT_TRUE(Eventually([&] { return PendingOps(d) == 0; }))
      << PendingOps(d) << " cloud operations still queued\n" << d.Log();
  EXPECT_EQ(FilesIn(cloud, "sim-file-"), 0) << "removed files still live in the cloud";
  EXPECT_EQ(FilesIn(cloud + "/.trash", "sim-file-"), kSimulatedFiles);
  EXPECT_TRUE(ErrorRows(d, "Cloud delete").empty());
  ASSERT_EQ(d.Stop(), 0) << d.Log();
}

class GoogleDeleteDrain : public ::testing::Test {
 protected:
  ::testing::AssertionResult StartOnGoogle() { return StartOnFakeGoogle(d_, fake_); }

  gdrive::testing::FakeGoogle fake_;
  RunningDaemon d_{"hv-drain-google-"};
};

TEST_F(GoogleDeleteDrain, BatchedDeletesRetryEachRefusedCallAndLoseNone) {
  if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  ASSERT_TRUE(StartOnGoogle()) << d_.Log();
  constexpr int kFiles = 300;
  std::map<std::string, std::string> files;
  for (int i = 0; i < kFiles; ++i) files["g" + std::to_string(i) + ".txt"] = "google file " + std::to_string(i) + "\n";
  for (const auto& [name, content] : files) {
    std::ofstream f(d_.mount_ + "/" + name);
    f << content;
    ASSERT_TRUE(f.good()) << name;
  }
  std::map<std::string, std::string> ids;  // name -> Google id
  ASSERT_TRUE(Eventually([&] {
    ids.clear();
    for (const auto& f : fake_.Files())
      if (!f.trashed && files.count(f.name) && files[f.name] == f.content) ids[f.name] = f.id;
    return ids.size() == files.size() && DirtyFiles(d_) == 0;
  })) << ids.size() << " of " << files.size() << " at Google\n" << d_.Log();

  // Five files whose trash call Google refuses three times in a row (the
  // daemon tells of a call only once it failed that often), twenty calls
  // refused once, and a rate limit the first batches run into.
  // A fault matches paths by their start, so these are ids no other id
  // starts with.
  std::set<std::string> stubborn;
  for (const auto& [name, id] : ids) {
    if (stubborn.size() == 5) break;
    bool prefix = false;
    for (const auto& f : fake_.Files()) prefix = prefix || (f.id != id && f.id.starts_with(id));
    if (prefix) continue;
    stubborn.insert(id);
    fake_.AddFault(Fault{.method = "PATCH", .pathPrefix = "/drive/v3/files/" + id, .status = 503, .times = 3});
  }
  ASSERT_EQ(stubborn.size(), 5u);
  fake_.AddFault(Fault{.method = "PATCH", .pathPrefix = "/drive/v3/files/", .status = 500, .times = 20});
  fake_.SetRateLimit(80);
  fake_.ClearRequests();

  for (const auto& [name, content] : files) ASSERT_EQ(::unlink((d_.mount_ + "/" + name).c_str()), 0) << name;

  // The repeated failures show as one row with their count while the
  // queue drains.
  ASSERT_TRUE(Eventually([&] { return !ErrorRows(d_, "keeps failing").empty(); }))
      << ErrorRows(d_, "Cloud delete").size() << " rows\n" << d_.Log();
  ASSERT_TRUE(Eventually([&] { return PendingOps(d_) == 0; }))
      << PendingOps(d_) << " cloud operations still queued\n" << d_.Log();
  // The row is rewritten at the end of the pass that emptied the queue.
  EXPECT_TRUE(Eventually([&] { return !ErrorRows(d_, "went through for all").empty(); }))
      << json(ErrorRows(d_, "Cloud delete")).dump();

  auto rows = ErrorRows(d_, "Cloud delete");
  ASSERT_EQ(rows.size(), 1u) << "one row for the calls that kept failing, not one per file";
  EXPECT_NE(rows[0].value("message", "").find("went through for all"), std::string::npos) << rows[0].dump();

  // Every removed file is in Google's trash: the refused calls were tried
  // again, each on its own, until Google took them.
  int batches = 0, parts = 0, refused = 0, rateLimited = 0;
  std::map<std::string, int> tries;
  for (const auto& r : fake_.Requests()) {
    batches += r.method == "POST" && r.path == "/batch/drive/v3";
    if (!r.batchPart) continue;
    ++parts;
    refused += r.status == 500 || r.status == 503;
    rateLimited += r.status == 429;
    if (r.status != 429) ++tries[r.path];
  }
  EXPECT_GT(batches, 0);
  EXPECT_LT(batches, kFiles / 10) << "deletes not batched";
  EXPECT_EQ(refused, 5 * 3 + 20) << "every scripted refusal was met: the test proves what it says";
  EXPECT_GT(rateLimited, 0) << "the rate limit was never reached: the test proves less than it says";
  EXPECT_EQ(parts, kFiles + refused + rateLimited) << "a call sent again after Google took it";
  for (const auto& id : stubborn) EXPECT_EQ(tries["/drive/v3/files/" + id], 4) << id;
  for (const auto& f : fake_.Files()) {
    if (files.count(f.name)) {
      EXPECT_TRUE(f.trashed) << f.name << " still live at Google";
    }
  }

  // Nothing removed comes back with the change feed.
  fake_.SetRateLimit(0);
  Reply sync = d_.Call("POST", "/api/actions/sync");
  EXPECT_EQ(sync.status, 200) << sync.body;
  json listing = d_.Call("GET", "/api/files?path=%2F").json;
  ASSERT_TRUE(listing.is_object()) << listing.dump();
  for (const auto& n : listing["nodes"]) EXPECT_EQ(files.count(n.value("name", "")), 0u) << n.dump();
  EXPECT_EQ(PendingOps(d_), 0);
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
}

}  // namespace
}  // namespace halvora::testing
