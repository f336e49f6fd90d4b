// Docker's scan and clean against a fake client in a fake system root.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cmdrun/runner.h"
#include "devclean/testing/fake_roots.h"
#include "devtools/docker.h"
#include "devtools/shared.h"
#include "devtools/testing/fake_tool.h"

namespace halvora::devtools {
namespace {

using testing::Answer;
using testing::ReadRuns;
using Runs = std::vector<std::vector<std::string>>;

// Rows as docker system df prints them with a JSON format, one object per line. The WARNING line
// is not JSON, and Local Volumes appears twice, the later row holding 1GiB.
const char* const kDF =
    R"j({"Active":"2","Reclaimable":"1.5GB (60%)","Size":"2.5GB","TotalCount":"5","Type":"Images"})j" "\n"
    R"j({"Active":"7","Reclaimable":"2kB","Size":"5kB","TotalCount":"5","Type":"Containers"})j" "\n"
    "WARNING: not a row\n"
    R"j({"Active":"0","Reclaimable":"0B","Size":"0B","TotalCount":"0","Type":"Local Volumes"})j" "\n"
    R"j({"Active":"3","Reclaimable":"8.2MB","Size":"9MB","TotalCount":"12","Type":"Build Cache"})j" "\n"
    R"j({"Active":"1","Reclaimable":"1GiB","Size":"2GiB","TotalCount":"2","Type":"Local Volumes"})j" "\n";

const std::vector<std::string> kDFArgs = {"system", "df", "--format", "{{json .}}"};

// Points the home and daemon-path hooks into a scratch tree and puts the fake client in the tree's
// usr/local/bin, one of the folders toolFolders searches, so the fake is the client that scans
// find.
class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(roots_.ok());
    savedHome_ = home;
    // home() now names the scratch home, so .docker/bin and .orbstack/bin resolve inside the tree.
    home = [h = roots_.home()] { return h; };
    savedLookup_ = dockerOnDaemonPath;
    // An empty answer gives the daemon-path lookup nothing to offer, so only the tree's folders
    // can supply a client.
    dockerOnDaemonPath = [] { return std::string(); };
    docker_ = roots_.tree().Path("root/usr/local/bin/docker");
    log_ = roots_.tree().Path("docker.log");
  }
  // Both hooks are namespace-level globals, so a swapped one would carry into later tests.
  void TearDown() override {
    home = savedHome_;
    dockerOnDaemonPath = savedLookup_;
  }

  // Every fake answers the scan's df with kDF first, then the answers the test adds.
  void Fake(std::vector<Answer> answers) {
    answers.insert(answers.begin(), Answer{.args = "system df --format {{json .}}", .out = kDF});
    testing::WriteFakeTool(docker_, log_, answers);
  }
  // Each logged run as its argument vector, in the order the fake was invoked.
  Runs runs() const { return ReadRuns(log_); }

  devclean::testing::FakeRoots roots_;
  std::function<std::string()> savedHome_, savedLookup_;
  std::string docker_, log_;
};

TEST_F(DockerTest, ScanReadsTheDiskUsage) {
  Fake({});
  Report r = ScanDocker(base::Context::Background());
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.Engine, "Docker");
  EXPECT_EQ(r.Note, "");
  EXPECT_GT(r.ScannedAt, 0);
  // The rows follow the report's category order, not the df row order. Bytes come from the
  // Reclaimable column, and counts are TotalCount minus Active for images (5 - 2 = 3) and for
  // volumes (2 - 1 = 1).
  struct Want {
    const char* id;
    int64_t bytes;
    int count;
    const char* detail;
    bool review, selected;
  } want[] = {
      {"images", 1500000000, 3, "3 items", false, true},
      // Every cache entry counts, in use or not.
      {"build_cache", 8200000, 12, "12 items", false, true},
      // More active than total: none to prune, though space is reclaimable.
      {"containers", 2000, 1, "0 items", false, true},
      // The later row of a repeated type wins.
      {"volumes", 1073741824, 1, "1 item", true, false},
  };
  ASSERT_EQ(r.Categories.size(), std::size(want));
  int64_t total = 0;
  for (size_t i = 0; i < std::size(want); ++i) {
    const Category& c = r.Categories[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(c.Id, want[i].id);
    EXPECT_EQ(c.Bytes, want[i].bytes);
    EXPECT_EQ(c.Review, want[i].review);
    EXPECT_EQ(c.Selected, want[i].selected);
    ASSERT_EQ(c.Items.size(), 1u);
    EXPECT_EQ(c.Items[0].Id, c.Id);
    EXPECT_EQ(c.Items[0].Name, c.Title);
    EXPECT_EQ(c.Items[0].Detail, want[i].detail);
    EXPECT_EQ(c.Items[0].Bytes, want[i].bytes);
    EXPECT_EQ(c.Items[0].Selected, want[i].selected);
    // Containers' Count is left unchecked; only its detail, 0 items, is pinned here.
    if (std::string_view(want[i].id) != "containers") {
      EXPECT_EQ(c.Count, want[i].count);
    }
    total += want[i].bytes;
  }
  EXPECT_EQ(r.Total, total);
  // A scan runs the client exactly once, for df.
  EXPECT_EQ(runs(), Runs{kDFArgs});
}

// The Images row has 0B reclaimable and all four images active, so it is dropped. The Containers
// row stays at 0 bytes because one of its two containers is inactive.
TEST_F(DockerTest, EmptyRowsAreLeftOut) {
  testing::WriteFakeTool(
      docker_, log_,
      {{.args = "system df --format {{json .}}",
        .out = R"j({"Active":"4","Reclaimable":"0B","Size":"3GB","TotalCount":"4","Type":"Images"})j" "\n"
               R"j({"Active":"1","Reclaimable":"0B","Size":"0B","TotalCount":"2","Type":"Containers"})j" "\n"}});
  Report r = ScanDocker(base::Context::Background());
  ASSERT_TRUE(r.Available);
  ASSERT_EQ(r.Categories.size(), 1u);
  EXPECT_EQ(r.Categories[0].Id, "containers");
  EXPECT_EQ(r.Categories[0].Items[0].Detail, "1 item");
  EXPECT_EQ(r.Total, 0);
}

// A missing client file gives not_installed. An engine that fails or hangs gives not_running, with
// the trimmed error or "timed out" as the note.
TEST_F(DockerTest, ScanWithoutAnEngine) {
  struct Case {
    const char* name;
    bool client;
    Answer df;
    const char* reason;
    const char* note;
  } cases[] = {
      {"no client", false, {}, "not_installed", ""},
      {"engine down", true,
       {.args = "system df --format {{json .}}",
        .err = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n",
        .code = 1},
       "not_running",
       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?"},
      {"engine hangs", true, {.args = "system df --format {{json .}}", .hang = true}, "not_running", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(docker_.c_str());
    // The unlink above keeps the no-client case from finding a file left by an earlier case; the
    // other cases write a fake holding only their df answer.
    if (c.client) testing::WriteFakeTool(docker_, log_, {c.df});
    // Only the hanging fake is meant to outlive its time-out.
    Timeouts t;
    // 1.5 seconds bounds the hang, while the fake sleeps 600.
    if (c.df.hang) t.dockerDF = std::chrono::milliseconds(1500);
    Report r = ScanDocker(base::Context::Background(), t);
    EXPECT_FALSE(r.Available);
    EXPECT_EQ(r.Reason, c.reason);
    // The engine-down note is the stderr text without its trailing newline.
    EXPECT_EQ(r.Note, c.note);
    EXPECT_TRUE(r.Categories.empty());
    EXPECT_GT(r.ScannedAt, 0);
  }
}

// Engine detection prefers OrbStack, then Docker Desktop, then Colima, by which app or folder
// exists in the tree, and names plain Docker when none does.
TEST_F(DockerTest, EngineByWhatIsInstalled) {
  struct Case {
    std::vector<const char*> dirs;
    const char* engine;
  } cases[] = {
      {{"root/Applications/OrbStack.app", "root/Applications/Docker.app", "home/.colima"}, "OrbStack"},
      {{"root/Applications/Docker.app", "home/.colima"}, "Docker Desktop"},
      {{"home/.colima"}, "Colima"},
      {{}, "Docker"},
  };
  Fake({});
  for (const auto& c : cases) {
    // Both marker places are cleared before each case so an earlier case's folders do not decide
    // the engine.
    for (const char* d : {"root/Applications", "home/.colima"}) (void)base::RemoveAll(roots_.tree().Path(d));
    for (const char* d : c.dirs) roots_.tree().Dir(d);
    Report r = ScanDocker(base::Context::Background());
    EXPECT_EQ(r.Engine, c.engine);
    EXPECT_EQ(r.Note, std::string_view(c.engine) == "Docker Desktop"
                          ? "Docker Desktop hands the space back to macOS gradually, so Finder may take a while "
                            "to show it."
                          : "");
  }
}

TEST_F(DockerTest, ClientSearch) {
  // Earlier folders win; a folder named docker is no client.
  roots_.tree().Dir("root/opt/homebrew/bin/docker");
  testing::WriteFakeTool(roots_.tree().Path("home/.orbstack/bin/docker"), log_, {});
  testing::WriteFakeTool(roots_.tree().Path("root/usr/bin/docker"), log_, {});
  // The homebrew folder is searched first but holds only a directory. The per-user .orbstack/bin
  // comes before usr/bin, so its client is chosen.
  EXPECT_EQ(dockerBinary(), roots_.tree().Path("home/.orbstack/bin/docker"));
  // A command-table entry beats every folder, and only while it is there.
  cmdrun::SetToolPath("docker", "/recorded/docker");
  EXPECT_EQ(dockerBinary(), "/recorded/docker");
  cmdrun::ResetToolPaths();
  EXPECT_EQ(dockerBinary(), roots_.tree().Path("home/.orbstack/bin/docker"));
  // Without a home the per-user folders are not searched at all.
  home = [] { return std::string(); };
  // With home() empty, .orbstack/bin drops out and usr/bin's client is next.
  EXPECT_EQ(dockerBinary(), roots_.tree().Path("root/usr/bin/docker"));
  (void)base::RemoveAll(roots_.tree().Path("root/usr/bin/docker"));
  dockerOnDaemonPath = [] { return std::string("/elsewhere/docker"); };
  // With no client in any folder, the daemon-path lookup's answer is used.
  EXPECT_EQ(dockerBinary(), "/elsewhere/docker");
}

// images is chosen twice but runs once. When volumes rejects the -a flag (exit 125, unknown
// shorthand flag), the prune is retried without it.
TEST_F(DockerTest, CleanRunsTheChosenPrunes) {
  Fake({
      {.args = "image prune -a -f", .out = "Deleted Images:\nuntagged: x\n\nTotal reclaimed space: 1.2GB\n"},
      {.args = "volume prune -a -f", .err = "unknown shorthand flag: 'a' in -a\nSee 'docker volume prune --help'.\n",
       .code = 125},
      {.args = "volume prune -f", .out = "Total reclaimed space: 0B\n"},
      {.args = "container prune -f", .out = "Deleted Containers:\nabc\n"},
      {.args = "builder prune -a -f", .out = "Total reclaimed space:   8.2MB\n"},
  });
  Report last = ScanDocker(base::Context::Background());
  auto progress = devclean::NewProgress();
  devclean::Job job = progress->Start("docker", "Docker");
  CleanResult res = CleanDocker(base::Context::Background(), &last,
                                {"images", "volumes", "containers", "images", "build_cache"}, job);
  job.Finish();
  EXPECT_EQ(res.Errors, std::vector<std::string>{});
  // Four distinct ids, each pruned successfully.
  EXPECT_EQ(res.Removed, 4);
  // Reclaimed totals where the engine says them (0B is 0), scanned bytes where it does not.
  EXPECT_EQ(res.FreedBytes, 1200000000 + 0 + 2000 + 8200000);
  // The df run comes first, from the scan. The prunes follow the chosen order, with the volumes
  // retry right after its failed attempt.
  EXPECT_EQ(runs(), (Runs{kDFArgs,
                          {"image", "prune", "-a", "-f"},
                          {"volume", "prune", "-a", "-f"},
                          {"volume", "prune", "-f"},
                          {"container", "prune", "-f"},
                          {"builder", "prune", "-a", "-f"}}));
  auto snap = progress->Get("docker");
  // The job was planned for the four known ids and their scanned bytes, which here make up the
  // whole report total.
  EXPECT_EQ(snap.Total, 4);
  EXPECT_EQ(snap.Done, 4);
  EXPECT_EQ(snap.BytesTotal, last.Total);
}

// Unknown ids and a category with no prune command each add an error naming the id or the title,
// and neither stops the containers prune.
TEST_F(DockerTest, CleanRunsNothingUnchosenOrUnknown) {
  Fake({{.args = "container prune -f", .out = "Total reclaimed space: 2kB\n"}});
  Report last = ScanDocker(base::Context::Background());
  // A category no prune command belongs to, as a forged report would carry.
  last.Categories.push_back(Category{.Id = "system", .Title = "Everything", .Bytes = 5});
  // A default-made job is passed, since this test does not read progress.
  CleanResult res = CleanDocker(base::Context::Background(), &last, {"nope", "", "system", "containers"}, {});
  EXPECT_EQ(res.Errors, (std::vector<std::string>{"nope: not in the latest scan, rescan first",
                                                  ": not in the latest scan, rescan first",
                                                  "Everything: Docker has no prune for this category"}));
  EXPECT_EQ(res.Removed, 1);
  // The 2000 comes from the prune's own 2kB line.
  EXPECT_EQ(res.FreedBytes, 2000);
  EXPECT_EQ(runs(), (Runs{kDFArgs, {"container", "prune", "-f"}}));
}

// A missing report, an unavailable one, or a client gone since an available scan each yield the
// same single error and run no command.
TEST_F(DockerTest, CleanWithoutAnEngineRunsNothing) {
  Fake({});
  Report down{.Tool = "docker", .Available = false, .Reason = "not_running"};
  Report up = ScanDocker(base::Context::Background());
  (void)base::RemoveAll(log_);
  // The log was just removed, so the final runs() check sees only commands that the cleans start.
  const std::vector<std::string> all = {"images", "containers"};
  for (const Report* last : {static_cast<const Report*>(nullptr), static_cast<const Report*>(&down)}) {
    CleanResult res = CleanDocker(base::Context::Background(), last, all, {});
    EXPECT_EQ(res.Errors, std::vector<std::string>{"Docker isn’t running"});
    EXPECT_EQ(res.Removed, 0);
  }
  ::unlink(docker_.c_str());
  // up says Available, yet with the client file unlinked the clean still reports the engine as not
  // running.
  CleanResult res = CleanDocker(base::Context::Background(), &up, all, {});
  EXPECT_EQ(res.Errors, std::vector<std::string>{"Docker isn’t running"});
  EXPECT_TRUE(runs().empty());
}

// images fails with indented stderr, which shows up trimmed after the category title. volumes has
// no answer, so the fake exits 99 with its unexpected-command message.
TEST_F(DockerTest, PruneFailuresAndTimeOuts) {
  Fake({
      {.args = "image prune -a -f", .err = "  Error response from daemon: a prune operation is already running\n",
       .code = 1},
      {.args = "container prune -f", .out = "Deleted Containers:\n", .hang = true},
  });
  Report last = ScanDocker(base::Context::Background());
  CleanResult res = CleanDocker(base::Context::Background(), &last, {"images", "volumes"}, {});
  EXPECT_EQ(res.Errors, (std::vector<std::string>{
                            "Unused images: Error response from daemon: a prune operation is already running",
                            "Unused volumes: fake: unexpected volume prune -a -f"}));
  // Failed prunes count neither as removed nor toward freed bytes.
  EXPECT_EQ(res.Removed, 0);
  EXPECT_EQ(res.FreedBytes, 0);

  // The hanging containers prune is cut off at 1.5 seconds. Unlike a finished prune without a
  // reclaimed line, it gets no scanned bytes.
  res = CleanDocker(base::Context::Background(), &last, {"containers"}, {},
                    Timeouts{.dockerPrune = std::chrono::milliseconds(1500)});
  EXPECT_EQ(res.Errors, std::vector<std::string>{"Stopped containers: timed out"});
  EXPECT_EQ(res.FreedBytes, 0);
  // The fake and what it started went with the time-out.
  std::ifstream pidFile(docker_ + ".pid");
  pid_t pid = 0;
  // The pid is the background sleep the fake started before its own exec'd sleep.
  ASSERT_TRUE(pidFile >> pid);
  bool gone = false;
  // Polls up to 200 times at 50 ms, about ten seconds, for the process to be gone or a zombie.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = testing::ProcessGone(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << pid;
}

// The real client, where this machine has one: without an engine it is "not_running".
TEST(DockerRealClientTest, NoEngineIsNotRunning) {
  // Uses the machine's client only when LookPath gives an absolute path. home is swapped to a
  // scratch folder and restored right after the scan, before any skip.
  auto client = cmdrun::LookPath("docker");
  if (!client || !client->starts_with('/')) GTEST_SKIP() << "no docker client";
  devclean::testing::FakeRoots roots;
  auto savedHome = home;
  home = [h = roots.home()] { return h; };
  Report r = ScanDocker(base::Context::Background());
  home = savedHome;
  if (r.Available) GTEST_SKIP() << "a Docker engine is running here";
  EXPECT_EQ(r.Reason, "not_running");
  EXPECT_NE(r.Note.find("Cannot connect to the Docker daemon"), std::string::npos) << r.Note;
  EXPECT_TRUE(r.Categories.empty());
}

}  // namespace
}  // namespace halvora::devtools
