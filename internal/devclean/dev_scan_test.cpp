// The developer scan on a fake home, checked against du and find as
// oracles, and the tables it reads (artifact rules, restore commands).
#include "devclean/dev_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <stop_token>

#include "devclean/artifact_rules.h"
#include "devclean/restore_command.h"
#include "devclean/testing/fake_roots.h"
#include "devclean/tool_caches.h"
#include "walk/testing/child.h"

namespace halvora::devclean {
namespace {

using walk::testing::TempTree;

// A command's standard output, trimmed; the test fails when it cannot run.
std::string RunCmd(std::vector<std::string> argv, const std::string& dir = {}) {
  cmdrun::SystemRunner r;
  cmdrun::Command c;
  c.argv = std::move(argv);
  c.dir = dir;
  auto out = r.Run(c);
  // A run that fails records a test failure but does not stop the test: the message shows the
  // command with its error output, or the runner's own error, and the function goes on to return
  // an empty string.
  EXPECT_TRUE(out && out->ok()) << c.argv[0] << " " << (out ? out->err : out.error().message());
  std::string s = out ? out->out : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// GNU du as the oracle for an item's size: -s gives one total, -B1 gives bytes, -l counts a
// hard-linked file each time it is met, and -P never follows a symlink. The output is
// "bytes<TAB>path", so the number before the tab is kept.
int64_t DuCountingEachLink(const std::string& path) {
  std::string out = RunCmd({"du", "-s", "-B1", "-l", "-P", path});
  return std::stoll(out.substr(0, out.find('\t')));
}

// Allocated bytes of the folders and links find reaches below path (leaving
// out the pruned names): what a project walk does not count.
int64_t UncountedBlocks(const std::string& path, const std::vector<std::string>& pruned) {
  // -mindepth 1 leaves the project folder itself out, since the walk counts it at depth 0. Each
  // pruned path becomes "-path X -prune -o", so find neither prints that folder nor enters it; the
  // walk counts that folder whole, as an artifact.
  std::vector<std::string> argv = {"find", path, "-mindepth", "1"};
  for (const std::string& p : pruned) argv.insert(argv.end(), {"-path", path + "/" + p, "-prune", "-o"});
  // Only folders and links are printed, as %b, a count of 512-byte blocks, because the project
  // walk adds neither: it skips symlinks and sizes only files and artifacts.
  argv.insert(argv.end(), {"(", "-type", "d", "-o", "-type", "l", ")", "-printf", "%b\\n"});
  int64_t total = 0;
  std::string out = RunCmd(argv);
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\n', i);
    if (j == std::string::npos) j = out.size();
    // The empty piece after the final newline is skipped; each count is turned from 512-byte
    // blocks into bytes.
    if (j > i) total += std::stoll(out.substr(i, j - i)) * 512;
    i = j + 1;
  }
  return total;
}

// lutimes sets both times on the path itself, so a link or folder gets the date, not what a link
// leads to.
void SetMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

// A file whose allocated size brings its folder's total to exactly bytes.
void FillTo(const std::string& dir, int64_t bytes) {
  walk::testing::Dir(dir);
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  int fd = ::open((dir + "/blob").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The folder's own blocks already count toward the total, so the blob takes the rest. With bytes
  // at 50 MiB (52428800) and a folder of one 4096-byte block, 52424704 bytes are allocated.
  ASSERT_EQ(::posix_fallocate(fd, 0, bytes - st.st_blocks * 512), 0);
  ::close(fd);
}

const Item* FindItem(const Result& r, const std::string& path) {
  for (const Item& it : r.Items)
    if (it.Path == path) return &it;
  return nullptr;
}
const Project* FindProject(const Result& r, const std::string& name) {
  for (const Project& p : r.Projects)
    if (p.Name == name) return &p;
  return nullptr;
}

class DevScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    // Projects under the fake home serve as the single root; P() names paths inside it.
    root_ = fake_.tree().Dir("home/Projects");
  }
  std::string P(const std::string& rel) { return root_ + "/" + rel; }

  testing::FakeRoots fake_;
  std::string root_;
  // Fixed when the fixture is built, so a test that passes it as opts.now measures the future
  // slack from the same moment as its own mtimes.
  const int64_t now_ = std::time(nullptr);
};

TEST_F(DevScanTest, FindsArtifactsAndCountsProjects) {
  using walk::testing::File;
  using walk::testing::Sized;
  // A monorepo whose workspace has its own package.json; a node_modules
  // nested in the artifact is part of it, not an item of its own.
  File(P("mono/package.json"), "{}");
  File(P("mono/packages/web/package.json"), "{}");
  Sized(P("mono/packages/web/src/app.js"), 9000);
  Sized(P("mono/packages/web/node_modules/a/index.js"), 20000);
  File(P("mono/packages/web/node_modules/a/package.json"), "{}");
  // The inner node_modules lies inside an artifact that the walk skips whole, so it only adds to
  // the outer item's size.
  Sized(P("mono/packages/web/node_modules/a/node_modules/b/index.js"), 7000);
  // "build" with no marker beside it is a plain folder.
  Sized(P("plain/build/out.txt"), 5000);
  File(P("plain/main.c"), "int main(){}");
  // Both pubspec.yaml and package.json: the first rule wins.
  File(P("flutter/pubspec.yaml"), "name: x");
  // Both markers sit beside build; the rule tried first decides the rebuild text.
  File(P("flutter/package.json"), "{}");
  Sized(P("flutter/build/app.bin"), 30000);
  // Neither a hidden folder nor a link in the root is a project.
  File(P(".hidden/package.json"), "{}");
  Sized(P(".hidden/node_modules/x.js"), 4000);
  // ProjectNames reads entries without following links, so "linked" is not a second copy of
  // flutter.
  walk::testing::Link(P("linked"), P("flutter"));

  auto r = Scan({}, {root_});
  ASSERT_TRUE(r) << r.error().message();

  std::vector<std::string> paths;
  for (const Item& it : r->Items) paths.push_back(it.Path);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre(P("mono/packages/web/node_modules"), P("flutter/build")));

  const Item* nm = FindItem(*r, P("mono/packages/web/node_modules"));
  ASSERT_NE(nm, nullptr);
  EXPECT_EQ(nm->RelPath, "packages/web/node_modules");
  EXPECT_EQ(nm->Name, "node_modules");
  EXPECT_EQ(nm->Kind, "artifact");
  EXPECT_EQ(nm->Project, "mono");
  EXPECT_EQ(nm->ProjectPath, P("mono"));
  EXPECT_EQ(nm->Rebuild, "npm install");
  EXPECT_EQ(nm->Bytes, DuCountingEachLink(nm->Path));
  const Item* fb = FindItem(*r, P("flutter/build"));
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->Rebuild, "flutter build");
  EXPECT_EQ(fb->Bytes, DuCountingEachLink(fb->Path));

  std::vector<std::string> names;
  for (const Project& p : r->Projects) names.push_back(p.Name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("mono", "plain", "flutter"));

  struct Want {
    const char* project;
    std::vector<std::string> pruned;
    const char* artifact;
  };
  for (const Want& w : {Want{"mono", {"packages/web/node_modules"}, "packages/web/node_modules"},
                        Want{"plain", {}, nullptr}, Want{"flutter", {"build"}, "build"}}) {
    SCOPED_TRACE(w.project);
    const Project* p = FindProject(*r, w.project);
    ASSERT_NE(p, nullptr);
    int64_t artifact = w.artifact ? DuCountingEachLink(P(std::string(w.project) + "/" + w.artifact)) : 0;
    // The project total is du's figure minus the folders and links find reaches outside the
    // artifacts, which the walk never adds; what is inside an artifact comes in through its item
    // size.
    EXPECT_EQ(p->Bytes, DuCountingEachLink(P(w.project)) - UncountedBlocks(P(w.project), w.pruned));
    EXPECT_EQ(p->ArtifactBytes, artifact);
    EXPECT_EQ(p->SourceBytes, p->Bytes - artifact);
    EXPECT_EQ(p->Root, root_);
    EXPECT_FALSE(p->Git);
  }
  int64_t total = 0;
  for (const Item& it : r->Items) total += it.Bytes;
  EXPECT_EQ(r->TotalBytes, total);
  // Sorting is by Bytes, largest first; stable_sort keeps ties in scan order, so the check only
  // asks that no pair be out of order.
  EXPECT_TRUE(std::is_sorted(r->Items.begin(), r->Items.end(),
                             [](const Item& a, const Item& b) { return a.Bytes > b.Bytes; }));
  EXPECT_TRUE(std::is_sorted(r->Projects.begin(), r->Projects.end(),
                             [](const Project& a, const Project& b) { return a.Bytes > b.Bytes; }));
}

// An artifact folder at the bottom of a chain of 5,000 folders, deeper than
// any path reaches, is offered with its real size.
TEST_F(DevScanTest, ArtifactBelowAnyPathLengthIsSized) {
  constexpr int kDepth = 5000;
  walk::testing::File(P("tall/package.json"), "{}");
  const std::string chain = P("tall/src");
  // The chain is too deep for one path to reach, so the files at its bottom are made relative to
  // an open descriptor.
  ASSERT_TRUE(walk::testing::DeepChain(chain, kDepth));
  int bottom = walk::testing::OpenChainBottom(chain, kDepth);
  ASSERT_GE(bottom, 0);
  ASSERT_EQ(::mkdirat(bottom, "node_modules", 0755), 0);
  // The package.json beside node_modules is the marker; it is source, so it is left out of the
  // wanted size.
  for (const char* rel : {"package.json", "node_modules/lib.js"}) {
    int fd = ::openat(bottom, rel, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(::posix_fallocate(fd, 0, 300000), 0);
    ::close(fd);
  }
  int64_t want = 0;
  // The item's size is the node_modules folder's own blocks plus its one file, counted the way du
  // counts them.
  for (const char* rel : {"node_modules", "node_modules/lib.js"}) {
    struct stat st {};
    ASSERT_EQ(::fstatat(bottom, rel, &st, AT_SYMLINK_NOFOLLOW), 0);
    want += st.st_blocks * 512;
  }
  ::close(bottom);

  auto r = Scan({}, {root_});
  ASSERT_TRUE(r) << r.error().message();
  // The path is only compared as a string here; it is never opened.
  const Item* it = FindItem(*r, walk::testing::ChainPath(chain, kDepth) + "/node_modules");
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->Bytes, want);
  EXPECT_EQ(FindProject(*r, "tall")->ArtifactBytes, want);
}

TEST_F(DevScanTest, LastUsedComesFromTheProjectsOwnFilesOnly) {
  using walk::testing::File;
  const time_t old = now_ - 100 * 86400;
  File(P("app/package.json"), "{}");
  File(P("app/index.js"), "x");
  File(P("app/node_modules/fresh.js"), "x");  // an install does not make the project active
  File(P("app/later.txt"), "x");
  RunCmd({"git", "init", "-q"}, P("app"));  // nothing inside .git counts either
  // The project folder is dated too, because the walk reads the mtime of the depth-0 entry as well
  // as of the files.
  for (const char* f : {"app/package.json", "app/node_modules", "app"}) SetMtime(P(f), old);
  SetMtime(P("app/index.js"), old + 50);
  // Two days ahead is past the one-day slack, so this date is ignored. That leaves index.js at old
  // + 50 as the newest file; fresh.js inside node_modules and the files git init wrote under .git
  // are never read for dates.
  SetMtime(P("app/later.txt"), now_ + 2 * 86400);  // a wrong clock, not a use
  SetMtime(P("app/.git"), old + 10);

  // A fixed clock makes the slack comparison exact against now_.
  auto r = Scan({}, {root_}, {.now = [&] { return static_cast<int64_t>(now_); }});
  ASSERT_TRUE(r);
  const Project* p = FindProject(*r, "app");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->LastUsed, old + 50);
  EXPECT_TRUE(p->Git);
  ASSERT_EQ(r->Items.size(), 1u);
  // Each item found in a project takes the project's LastUsed once the walk finishes.
  EXPECT_EQ(r->Items[0].LastUsed, old + 50);
}

TEST_F(DevScanTest, ToolCachesFromFiftyMiB) {
  const int64_t floor = 50LL << 20;
  // One block under the floor, so the strict "size < floor" test drops it, while the Gradle cache
  // at exactly the floor stays.
  FillTo(fake_.home() + "/.cache/uv", floor - 4096);  // one block short
  FillTo(fake_.home() + "/.gradle/caches", floor);
  FillTo(fake_.tree().Path("elsewhere/npm"), floor * 2);
  // _cacache is itself a link; the check on its entry does not follow links, so it is not a folder
  // and is skipped.
  walk::testing::Link(fake_.home() + "/.npm/_cacache", fake_.tree().Path("elsewhere/npm"));
  // Behind a linked folder on the way (~/go made a link to another disk):
  // the clean-up refuses to reach through it, so the scan neither offers
  // nor counts it.
  FillTo(fake_.tree().Path("elsewhere/go/pkg/mod"), floor * 2);
  walk::testing::Link(fake_.home() + "/go", fake_.tree().Path("elsewhere/go"));

  // With no roots, only the tool caches under the fake home are scanned.
  auto r = Scan({}, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Items.size(), 1u);
  const Item& c = r->Items[0];
  EXPECT_EQ(c.Path, fake_.home() + "/.gradle/caches");
  EXPECT_EQ(c.Name, "caches");
  EXPECT_EQ(c.Kind, "cache");
  EXPECT_EQ(c.Project, "Gradle cache");
  EXPECT_EQ(c.RelPath, "~/.gradle/caches");
  EXPECT_EQ(c.Bytes, floor);
  EXPECT_EQ(c.Bytes, DuCountingEachLink(c.Path));
  EXPECT_EQ(c.LastUsed, 0);

  nlohmann::ordered_json j = *r;
  EXPECT_TRUE(j["roots"].is_null());
  EXPECT_EQ(j["projects"], nlohmann::ordered_json::array());
  // Dumps are compared because ordered_json keeps insertion order; project_path, last_used and
  // warning are absent since they are empty or 0 for a cache.
  EXPECT_EQ(j["items"][0].dump(),
            nlohmann::ordered_json({{"path", c.Path},
                                    {"name", "caches"},
                                    {"kind", "cache"},
                                    {"project", "Gradle cache"},
                                    {"rel_path", "~/.gradle/caches"},
                                    {"bytes", floor},
                                    {"rebuild", "Re-downloaded on next Gradle build"}})
                .dump());
}

TEST_F(DevScanTest, EmptyScanKeepsListsAndCancelGivesNoResult) {
  auto r = Scan({}, {});
  ASSERT_TRUE(r);
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j["items"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["projects"], nlohmann::ordered_json::array());
  EXPECT_TRUE(j["roots"].is_null());

  walk::testing::File(P("a/package.json"), "{}");
  walk::testing::File(P("a/node_modules/x"), "x");
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the scan, so the check before the first project of the root fails
  // it. That project exists so the loop is reached at all.
  auto c = Scan(base::Context{stop.get_token(), std::nullopt}, {root_});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
  EXPECT_EQ(c.error().kind(), base::ErrorKind::kCancelled);
}

// A project made a git repository with a committed vendor folder and an
// ignored node_modules.
class DevScanGitTest : public DevScanTest {
 protected:
  // composer.json makes vendor an artifact, and it is committed; node_modules is ignored through
  // .gitignore, so git reports it as untracked.
  void SetUp() override {
    DevScanTest::SetUp();
    using walk::testing::File;
    File(P("shop/composer.json"), "{}");
    File(P("shop/vendor/lib/a.php"), "<?php");
    File(P("shop/package.json"), "{}");
    walk::testing::Sized(P("shop/node_modules/dep/i.js"), 3000);
    File(P("shop/.gitignore"), "node_modules/\n");
    RunCmd({"git", "init", "-q"}, P("shop"));
    RunCmd({"git", "add", "."}, P("shop"));
    // The identity is passed with -c so the commit does not depend on any git config on the
    // machine.
    RunCmd({"git", "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "-m", "c"}, P("shop"));
  }
  // Tests here may point git at another binary; the default is put back after each one.
  void TearDown() override { cmdrun::ResetToolPaths(); }
};

TEST_F(DevScanGitTest, CommittedFolderIsNotOffered) {
  auto r = Scan({}, {root_});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(r->Items[0].Path, P("shop/node_modules"));
  const Project* p = FindProject(*r, "shop");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Git);
  EXPECT_EQ(p->ArtifactBytes, DuCountingEachLink(P("shop/node_modules")));
  // The vendor folder stays in the project's bytes, as source.
  EXPECT_EQ(p->Bytes, DuCountingEachLink(P("shop")) - UncountedBlocks(P("shop"), {"node_modules", ".git", "vendor"}) +
                          0);
  EXPECT_GE(p->SourceBytes, DuCountingEachLink(P("shop/vendor")));
}

TEST_F(DevScanGitTest, GitThatCannotAnswerOffersNothing) {
  // A git that cannot run gives no answer, and an unknown answer keeps a folder too, so even the
  // ignored node_modules is not offered.
  cmdrun::SetToolPath("git", fake_.tree().Path("no-such-git"));
  auto r = Scan({}, {root_});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Items.empty());
  EXPECT_EQ(FindProject(*r, "shop")->ArtifactBytes, 0);
}

TEST_F(DevScanGitTest, AnotherUsersRepositoryOffersNothing) {
  // The fake tree is opened to others, and a home is handed to nobody, so a child without
  // privileges can reach the repository.
  ASSERT_EQ(::chmod(fake_.tree().root().c_str(), 0755), 0);
  std::string home = fake_.tree().Dir("nobody-home", 0755);
  ASSERT_TRUE(walk::testing::HandToNobody(home));
  std::string answer = walk::testing::RunInChild([&]() -> std::string {
    if (std::string e = walk::testing::DropPrivileges(); !e.empty()) return e;
    ::setenv("HOME", home.c_str(), 1);
    // git itself must refuse, or the case proves nothing.
    cmdrun::SystemRunner runner;
    // This check shows that git refuses the repository owned by another user; only then does an
    // empty result show that the scan offers nothing on a refusal.
    auto probe = runner.Run({.argv = {"git", "-C", P("shop"), "ls-files", "--", "vendor"}});
    if (!probe || probe->ok() || probe->err.find("dubious ownership") == std::string::npos)
      return "git did not refuse: " + (probe ? probe->err : probe.error().message());
    auto r = Scan({}, {root_});
    if (!r) return r.error().message();
    // The result comes back to the parent as text, so a failure in the child shows as a readable
    // difference.
    std::string out = "items=" + std::to_string(r->Items.size());
    for (const Item& it : r->Items) out += " " + it.Path;
    return out;
  });
  EXPECT_EQ(answer, "items=0");
}

TEST(ArtifactRulesTest, MarkersDecide) {
  TempTree t;
  t.File("web/package.json", "{}");
  t.File("rust/Cargo.toml");
  t.File("java/pom.xml");
  t.File("both/pom.xml");
  t.File("both/Cargo.toml");
  t.File("gradle/settings.gradle.kts");
  t.File("py/uv.lock");
  // Markers are tested through links, so a link to a file counts and a link leading nowhere does
  // not.
  t.Link("linked/package.json", t.Path("web/package.json"));
  t.Link("dangling/package.json", t.Path("nowhere"));
  t.File("ng/turbo.json");
  struct Case {
    const char* parent;
    const char* name;
    bool artifact;
    const char* rebuild;
  };
  // "both" shows rule order: its Cargo.toml rule comes before pom.xml. Names are matched exactly,
  // and a parent that does not exist gives no artifact.
  const Case cases[] = {
      {"web", "node_modules", true, "npm install"},
      {"web", "build", true, "npm run build"},
      {"web", "target", false, ""},
      {"web", "Node_modules", false, ""},
      {"rust", "target", true, "cargo build"},
      {"java", "target", true, "mvn package"},
      {"both", "target", true, "cargo build"},
      {"gradle", "build", true, "gradle build"},
      {"gradle", ".gradle", true, "gradle sync"},
      {"py", ".venv", true, "uv sync / pip install"},
      {"py", "venv", true, "pip install -r requirements.txt"},
      {"linked", "node_modules", true, "npm install"},
      {"dangling", "node_modules", false, ""},
      {"ng", ".turbo", true, "turbo run build"},
      {"missing", "node_modules", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + "/" + c.name);
    auto [artifact, rebuild] = IsArtifactDir(t.Path(c.parent), c.name);
    EXPECT_EQ(artifact, c.artifact);
    EXPECT_EQ(rebuild, c.rebuild);
  }
}

TEST(RestoreCommandTest, Table) {
  struct Case {
    std::vector<const char*> files;
    const char* name;
    const char* cmd;
  };
  const Case cases[] = {
      {{"yarn.lock", "package.json"}, "node_modules", "yarn install"},
      {{"pnpm-lock.yaml", "yarn.lock"}, "node_modules", "pnpm install"},
      {{"bun.lock"}, "node_modules", "bun install"},
      {{"bun.lockb", "package.json"}, "node_modules", "bun install"},
      {{"package.json"}, "node_modules", "npm install"},
      {{}, "node_modules", ""},
      {{"pyproject.toml", "requirements.txt"}, ".venv", "uv sync"},
      {{"uv.lock"}, ".venv", "uv sync"},
      {{"requirements.txt"}, ".venv", "python3 -m venv .venv && .venv/bin/pip install -r requirements.txt"},
      {{"requirements.txt"}, "venv", "python3 -m venv venv && venv/bin/pip install -r requirements.txt"},
      {{"pyproject.toml"}, "venv", "python3 -m venv venv && venv/bin/pip install -e ."},
      {{"setup.py"}, "venv", ""},
      {{"Podfile"}, "Pods", "pod install"},
      {{"composer.json"}, "vendor", "composer install"},
      {{"pubspec.yaml"}, ".dart_tool", "flutter pub get"},
      {{"Cargo.toml"}, "target", ""},
      {{"package.json"}, "dist", ""},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case, so marker files from one case cannot decide another.
    TempTree t;
    for (const char* f : c.files) t.File(f);
    SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.files.size()) + " files");
    EXPECT_EQ(RestoreCommand(t.root(), c.name), c.cmd);
  }
}

TEST(DefaultRootsTest, ExistingFoldersUnderHomeInTableOrder) {
  TempTree t;
  t.Dir("home/dev");
  t.Dir("real-code");
  // DefaultRoots follows links with stat, so a link to a folder is a root while a plain file with
  // a root's name is not.
  t.Link("home/Code", t.Path("real-code"));  // a link to a folder counts
  t.File("home/src");                        // a file does not
  t.Dir("home/Projects");
  const char* saved = std::getenv("HOME");
  std::string savedHome = saved ? saved : "";
  ::setenv("HOME", t.Path("home").c_str(), 1);
  auto roots = DefaultRoots();
  ::setenv("HOME", "relative", 1);
  auto none = DefaultRoots();
  ::setenv("HOME", savedHome.c_str(), 1);
  // Order follows the fixed table, not the order the folders were made in.
  EXPECT_THAT(roots, ::testing::ElementsAre(t.Path("home/Projects"), t.Path("home/Code"), t.Path("home/dev")));
  EXPECT_TRUE(none.empty());
}

TEST(ToolCachesTest, KnownPathsFollowTheHomeHook) {
  {
    testing::FakeRoots fake;
    auto paths = KnownCachePaths();
    // The fake home supplies all 17 known cache paths.
    EXPECT_EQ(paths.size(), 17u);
    EXPECT_TRUE(paths.contains(fake.home() + "/.cache/uv"));
    EXPECT_TRUE(paths.contains(fake.home() + "/Library/Caches/Mozilla.sccache"));
  }
  auto saved = cacheHome;
  // With the home hook giving an empty string, no cache path is known; the saved hook is put back
  // afterwards.
  cacheHome = [] { return std::string(); };
  EXPECT_TRUE(KnownCachePaths().empty());
  cacheHome = saved;
}

}  // namespace
}  // namespace halvora::devclean
