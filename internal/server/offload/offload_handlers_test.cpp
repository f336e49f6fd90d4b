// The offload endpoints against a scripted engine: which files a request
// picks from the scan, how the batch reports itself, and how the engine's
// progress events reach the polled record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "macos/platform_words.h"
#include "base/files.h"
#include "server/testing/handler_fixture.h"

namespace halvora::server::testing {
namespace {

using namespace std::chrono_literals;

class OffloadHandlerTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    cfg_.WatchedFolders = {home_ + "/Downloads"};
    // A minimum of 1 lets the 1 MiB test files qualify; the scan below must list all 25.
    cfg_.MinOffloadSizeMB = 1;
    ASSERT_TRUE(base::MakeDirs(home_ + "/Downloads", 0755));
  }
  Server::Deps MakeDeps() override {
    Server::Deps d = HandlerTest::MakeDeps();
    // The bus is kept so tests can subscribe to it and publish engine events into it.
    bus_ = d.bus;
    return d;
  }

  // n files of 1 MiB and more, the k-th k KiB larger than the smallest.
  std::vector<std::string> Files(int n) {
    std::vector<std::string> out;
    for (int k = 0; k < n; ++k) {
      std::string p = home_ + "/Downloads/f" + std::to_string(k) + ".bin";
      // File f24 is the largest, and the scan's first candidate must be files[24].
      EXPECT_TRUE(base::WriteFileAtomic(p, std::string((1 << 20) + k * 1024, 'x'), 0644));
      out.push_back(p);
    }
    return out;
  }
  nlohmann::json WaitIdle() {
    auto until = std::chrono::steady_clock::now() + 20s;
    nlohmann::json j;
    while (std::chrono::steady_clock::now() < until) {
      j = Call("GET", "/api/mac/offload/status").json;
      // A missing "active" key counts as still running, so only an explicit false ends the wait.
      if (j.value("active", true) == false) return j;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "batch still active: " << j.dump();
    return j;
  }

  std::shared_ptr<events::Bus> bus_;
};

TEST_F(OffloadHandlerTest, StatusBeforeAnyBatchAndTheRefusals) {
  // Before any batch, the status is the zeroed record with every key in its fixed order.
  Start();
  auto status = Call("GET", "/api/mac/offload/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body,
            R"({"active":false,"current_index":0,"total_files":0,"file_name":"","file_path":"","file_bytes":0,)"
            R"("file_progress":0,"completed_bytes":0,"total_bytes":0,"speed_bps":0,"eta_seconds":0,)"
            R"("stage_message":"","offloaded":0,"started_at":0})" "\n");

  // Only POST starts a batch.
  EXPECT_EQ(Call("GET", "/api/mac/offload").status, 405);
  auto unmounted = Call("POST", "/api/mac/offload", "{}");
  // With no drive mounted the request is refused with 412 before any scan.
  EXPECT_EQ(unmounted.status, 412);
  EXPECT_EQ(unmounted.json["error"], "Mount Halvora " + macos::Words().inFileManager + " first so offloaded " +
                                         macos::Words().homeFiles + " remain clickable via transparent symlinks.");

  mounter_->Set(true, false);
  auto none = Call("POST", "/api/mac/offload", "{}");
  // Mounted but with an empty Downloads folder, there is nothing to pick, so 404 and nothing
  // reaches the engine.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json["error"], "None of the selected files are eligible any more — rescan and try again.");
  EXPECT_TRUE(tiering_->Offloaded().empty());
}

TEST_F(OffloadHandlerTest, RequestChoosesFromTheScan) {
  auto files = Files(25);
  mounter_->Set(true, false);
  Start();
  auto scan = Call("GET", "/api/mac/scan");
  ASSERT_EQ(scan.status, 200);
  EXPECT_EQ(scan.json["total_count"], 25);
  EXPECT_EQ(scan.json["candidates"][0]["path"], files[24]);

  struct Case {
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {"{}", {files.rbegin(), files.rbegin() + 10}},
      {R"({"max_files": 3})", {files[24], files[23], files[22]}},
      {"not json", {files.rbegin(), files.rbegin() + 10}},
      {R"({"max_files": "3"})", {files.rbegin(), files.rbegin() + 10}},
      // In the scan's order; a path it does not give is left out.
      {nullptr, {files[7], files[2]}},
  };
  // Names files[2], a path the scan cannot give, and files[7]. Only the two real ones are
  // expected, in scan order: files[7] is larger, so it comes first.
  std::string byPath = nlohmann::json{{"paths", {files[2], home_ + "/Downloads/gone.bin", files[7]}}}.dump();
  size_t seen = 0;
  // Each batch must finish before the next POST, or the next one would get 409.
  for (const Case& c : cases) {
    std::string body = c.body ? c.body : byPath;
    auto r = Call("POST", "/api/mac/offload", body);
    ASSERT_EQ(r.status, 202) << body;
    EXPECT_EQ(r.json["total_files"], c.want.size()) << body;
    auto done = WaitIdle();
    EXPECT_EQ(done["offloaded"], c.want.size());
    auto all = tiering_->Offloaded();
    // The engine's list grows across batches, so each case compares only the paths added since the
    // last one.
    std::vector<std::string> got(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    EXPECT_EQ(got, c.want) << body;
  }
  // A request whose only path is not in the scan gets 404 instead of an empty batch.
  auto gone = Call("POST", "/api/mac/offload", nlohmann::json{{"paths", {home_ + "/x"}}}.dump());
  EXPECT_EQ(gone.status, 404);
}

TEST_F(OffloadHandlerTest, SkipsLinksCountsErrorsAndAnnouncesTheBatch) {
  auto files = Files(3);
  mounter_->Set(true, false);
  // The handler passes the mounter's path and true as the mounted flag.
  tiering_->onOffload = [&](const base::Context&, const scanner::Candidate& c, const std::string& mount,
                            bool mounted) -> base::Result<db::Node> {
    EXPECT_EQ(mount, cfg_.MountPath);
    EXPECT_TRUE(mounted);
    // The scan order is f2, f1, f0. f1 fails as already offloaded and is skipped, f0 records an
    // error, and only f2 moves.
    if (c.Path == files[1]) return base::Fail("file is already offloaded (symlink)");
    if (c.Path == files[0]) return base::Fail("cloud upload failed: quota");
    db::Node n;
    n.Size = c.Size;
    return n;
  };
  Start();
  // Subscribing before the POST means the batch's first event is received.
  auto sub = bus_->Subscribe();
  ASSERT_EQ(Call("POST", "/api/mac/offload", "{}").status, 202);
  auto done = WaitIdle();
  EXPECT_EQ(done["stage_message"], "Moved 1 of 3 file(s) to the cloud");
  EXPECT_EQ(done["errors"], nlohmann::json::array({"f0.bin: cloud upload failed: quota"}));
  // Only f2's size is counted: 1 MiB plus 2 KiB.
  EXPECT_EQ(done["completed_bytes"], (1 << 20) + 2 * 1024);
  EXPECT_GT(done["finished_at"].get<int64_t>(), 0);

  std::vector<std::string> batch;
  nlohmann::json last;
  // Collects the batch's events until the inactive closing one, ignoring every other type.
  while (auto e = sub->ReceiveFor(2s)) {
    if (e->Type != "offload_batch") continue;
    batch.push_back(e->Message);
    last = *e->Data;
    if (!last["active"].get<bool>()) break;
  }
  EXPECT_EQ(batch, (std::vector<std::string>{"Offloading 1 of 3: f2.bin", "Offloading 2 of 3: f1.bin",
                                             "Offloading 3 of 3: f0.bin", "Moved 1 of 3 file(s) to the cloud"}));
  EXPECT_EQ(last["offloaded"], 1);
  // The closing event reports current_index equal to the file count.
  EXPECT_EQ(last["current_index"], 3);

  // With one link among three, two moved.
  tiering_->onOffload = [&](const base::Context&, const scanner::Candidate& c, const std::string&,
                            bool) -> base::Result<db::Node> {
    if (c.Path == files[1]) return base::Fail("file is already offloaded (symlink)");
    db::Node n;
    n.Size = c.Size;
    return n;
  };
  // One skipped link among three leaves two moved and no error list.
  ASSERT_EQ(Call("POST", "/api/mac/offload", "{}").status, 202);
  done = WaitIdle();
  EXPECT_EQ(done["stage_message"], "Moved 2 of 3 file(s) to the cloud");
  // The status record must leave out "errors" entirely when there are none.
  EXPECT_FALSE(done.contains("errors"));
}

TEST_F(OffloadHandlerTest, SecondPostConflictsAndProgressFollowsOnlyTheFileInWork) {
  auto files = Files(1);
  mounter_->Set(true, false);
  std::mutex mu;
  std::condition_variable cv;
  // The engine waits on each step, so the batch stays running while the test polls.
  int step = 0;  // the test moves the engine on one step at a time
  auto waitStep = [&](int s) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return step >= s; });
  };
  auto publish = [&](const std::string& type, const std::string& path, int progress, int64_t speed) {
    events::Event e;
    e.Type = type;
    e.Path = path;
    e.Progress = progress;
    e.Message = type + " " + std::to_string(progress);
    e.Data = nlohmann::ordered_json{{"speed_bps", speed}, {"eta_seconds", 7}};
    bus_->Publish(std::move(e));
  };
  tiering_->onOffload = [&](const base::Context&, const scanner::Candidate& c, const std::string&,
                            bool) -> base::Result<db::Node> {
    waitStep(1);
    // An upload for a path the batch does not follow, carrying speed 1. Its figures must never
    // reach the record.
    publish("upload", "/other/file", 80, 1);  // the drive's own upload pass
    publish("offload_stage", c.Path, 5, 0);
    // This upload is on the drive path the batch follows for f0.bin, so its speed and eta are
    // expected in the record.
    publish("upload", "/Mac/Downloads/f0.bin", 99, 5000);
    waitStep(2);
    publish("offload_stage", c.Path, 96, 0);
    publish("upload", "/Mac/Downloads/f0.bin", 50, 6000);
    waitStep(3);
    db::Node n;
    n.Size = c.Size;
    return n;
  };
  Start();
  auto first = Call("POST", "/api/mac/offload", "{}");
  ASSERT_EQ(first.status, 202);
  EXPECT_EQ(first.json["active"], true);
  // While the first batch is held at step 1, a second POST must be refused.
  EXPECT_EQ(Call("POST", "/api/mac/offload", "{}").status, 409);

  auto waitFor = [&](const std::function<bool(const nlohmann::json&)>& ok) {
    nlohmann::json j;
    for (int i = 0; i < 2000; ++i) {
      j = Call("GET", "/api/mac/offload/status").json;
      if (ok(j)) return j;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << j.dump();
    return j;
  };
  auto next = [&](int s) {
    std::lock_guard l(mu);
    step = s;
    cv.notify_all();
  };
  next(1);
  // The record must take speed 5000 from the followed upload, not 1 from the unrelated one; the
  // test expects file progress 95 and the event's eta of 7.
  auto j = waitFor([](const nlohmann::json& s) { return s["speed_bps"] == 5000; });
  EXPECT_EQ(j["file_progress"], 95);
  EXPECT_EQ(j["eta_seconds"], 7);
  next(2);
  // After the second pair, the record shows the followed upload's speed and message. The test
  // expects progress 96 rather than the upload's own 50.
  j = waitFor([](const nlohmann::json& s) { return s["speed_bps"] == 6000; });
  EXPECT_EQ(j["file_progress"], 96);
  EXPECT_EQ(j["stage_message"], "upload 50");
  next(3);
  // Once the engine returns, the file is complete at 100 and counted as offloaded.
  j = WaitIdle();
  EXPECT_EQ(j["file_progress"], 100);
  EXPECT_EQ(j["offloaded"], 1);
}

}  // namespace
}  // namespace halvora::server::testing
