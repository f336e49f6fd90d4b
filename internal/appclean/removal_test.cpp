// Removing apps: the staging folder and what may go wrong on the way, the
// running check made just before the move, and the administrator batch with
// a prompt that runs its script in a scratch system root.
#include "appclean/removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "appclean/inventory.h"
#include "appclean/places.h"
#include "appclean/testing/bundles.h"
#include "cmdrun/runner.h"
#include "devclean/testing/fake_roots.h"

namespace halvora::appclean {
namespace {

namespace wt = walk::testing;

// FakeRoots supplies a scratch home and system root; apps go in the root's Applications folder,
// and staging_ is where stagingDir points for that home.
class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asserting in SetUp stops the test when the scratch roots could not be made.
    ASSERT_TRUE(roots_.ok());
    apps_ = roots_.tree().Dir("root/Applications");
    staging_ = roots_.home() + "/.halvora/removing";
  }
  // A minimal bundle: a 20000-byte executable and a plist, so the tracked deletion has bytes to
  // count.
  std::string App(const std::string& name) {
    std::string p = apps_ + "/" + name + ".app";
    wt::Sized(p + "/Contents/MacOS/" + name, 20000);
    wt::File(p + "/Contents/Info.plist", "<plist/>");
    return p;
  }
  // A missing staging folder reads as empty.
  std::vector<std::string> Staged() { return listNames(staging_).value_or(std::vector<std::string>{}); }

  devclean::testing::FakeRoots roots_;
  std::string apps_, staging_;
};

TEST_F(Removal, MovesTheAppAwayAndFinishesEarlierRemovals) {
  std::string foo = App("Foo");
  auto j = devclean::NewProgress()->Start("apps", "t");
  // A path not ending in ".app" is refused before staging is touched.
  EXPECT_EQ(RemoveAppTracked(roots_.home() + "/not-an-app", j).error().message(), "not an application");

  // Left by an earlier removal: ours is emptied, anything else stays.
  roots_.tree().Sized("home/.halvora/removing/1700000000000000000-Old.app/Contents/big", 30000);
  // notes.txt has no dash and "x-Other.app" has a non-digit prefix, so IsStagedName rejects both
  // and they survive; only the digits-dash entry is emptied.
  roots_.tree().File("home/.halvora/removing/notes.txt");
  roots_.tree().File("home/.halvora/removing/x-Other.app");
  j.Begin("Foo", 1 << 30);
  ASSERT_TRUE(RemoveAppTracked(foo, j));
  EXPECT_FALSE(wt::Exists(foo));
  // Foo itself is deleted right after its move, so only the two foreign entries remain.
  EXPECT_EQ(Staged(), (std::vector<std::string>{"notes.txt", "x-Other.app"}));
  struct stat st {};
  ASSERT_EQ(::lstat(staging_.c_str(), &st), 0);
  // PrepareStaging forces mode 0700 on the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_GT(j.Snapshot().BytesDone, 0);
}

TEST_F(Removal, AStagingFolderThatIsALinkIsRefused) {
  std::string foo = App("Foo");
  std::string victim = roots_.tree().File("victim/1700000000000000000-Keep.app/precious");
  // The link's target holds an entry of staged shape, so emptying through the link would delete
  // it; PrepareStaging's lstat refuses the link first.
  wt::Link(staging_, roots_.tree().Path("victim"));
  auto st = RemoveApp(foo);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is not a folder of yours"), std::string::npos) << st.error().message();
  EXPECT_TRUE(wt::Exists(victim));
  EXPECT_TRUE(wt::Exists(foo + "/Contents/Info.plist"));
}

TEST_F(Removal, ARefusedMoveLeavesTheAppAndSaysWhere) {
  std::string foo = App("Foo");
  ASSERT_TRUE(base::MakeDirs(staging_, 0700));
  // An immutable staging folder makes the rename fail with EPERM, which RemoveAppTracked turns
  // into the App Management text.
  if (!testing::Chattr("+i", staging_)) GTEST_SKIP() << "chattr is not supported here";
  auto st = RemoveApp(foo);
  // Lifted before the assertions so the scratch tree can be torn down even when one fails.
  testing::Chattr("-i", staging_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "macOS blocked this; allow Halvora under System Settings › Privacy & Security › App Management, then "
            "try again");
  EXPECT_TRUE(wt::Exists(foo + "/Contents/Info.plist"));
}

TEST_F(Removal, AHalfDoneDeletionIsFinishedByTheNextRemoval) {
  std::string foo = App("Foo");
  std::string stuck = foo + "/Contents/stuck";
  wt::File(stuck);
  // The immutable file lets the move succeed but the deletion fail, leaving one staged "-Foo.app"
  // entry.
  if (!testing::Chattr("+i", stuck)) GTEST_SKIP() << "chattr is not supported here";
  auto st = RemoveApp(foo);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "removed from Applications, but some files couldn’t be deleted yet; Halvora will finish next time ("))
      << st.error().message();
  EXPECT_FALSE(wt::Exists(foo));
  auto staged = Staged();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].ends_with("-Foo.app"));
  // Unlocked so the next removal's EmptyStaging can delete the remains.
  ASSERT_TRUE(testing::Chattr("-i", staging_ + "/" + staged[0] + "/Contents/stuck"));

  // Removing Bar empties Foo's remains first, then deletes Bar's own entry.
  ASSERT_TRUE(RemoveApp(App("Bar")));
  EXPECT_TRUE(Staged().empty());
}

TEST_F(Removal, ARunningAppIsRefusedEvenWhenItStartedAfterTheScan) {
  std::string foo = App("Foo");
  // At scan time Foo is not running; the program starts only afterwards, so the refusal must come
  // from RemoveApp's own fresh check.
  auto scanned = inspectApp({}, foo, 0, {}, "");
  ASSERT_TRUE(scanned);
  EXPECT_FALSE(scanned->Running);
  testing::RunningProgram prog(foo, "Foo");
  ASSERT_TRUE(prog.ok());
  auto st = RemoveApp(foo);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "quit the app first");
  EXPECT_TRUE(wt::Exists(foo + "/Contents/MacOS/Foo"));
  // The running check precedes PrepareStaging, so the staging folder is never made.
  EXPECT_FALSE(wt::Exists(staging_));
}

// Runs the script as the prompt would once the password is given, and
// remembers what it was asked.
class ScriptPrompt : public devclean::AdminPrompt {
 public:
  // With answer set it fails without running anything; otherwise a RootShellPrompt whose approval
  // callback always returns true runs the script.
  base::Status Run(const std::string& script, const std::string& prompt) override {
    prompts.push_back(prompt);
    if (answer) return base::Fail(*answer);
    return devclean::RootShellPrompt(cmdrun::DefaultRunner(), [] { return true; }).Run(script, prompt);
  }
  std::vector<std::string> prompts;
  std::optional<base::Error> answer;
};

TEST_F(Removal, AdminBatchRemovesEveryAppWithOnePrompt) {
  // The script's mktemp -d makes its folders inside this temporary folder under the root.
  roots_.tree().Dir("root/var/tmp");
  // The quote in the parent folder puts shellQuote to the test.
  std::string quoted = roots_.tree().Dir("root/A'pp") + "/X.app";
  wt::File(quoted + "/Contents/Info.plist");
  std::string y = App("Y");
  ScriptPrompt prompt;
  auto batch = RemoveAppsAsAdmin({quoted, y}, prompt);
  ASSERT_TRUE(batch.status) << batch.status.error().message();
  EXPECT_TRUE(batch.failed.empty());
  EXPECT_EQ(prompt.prompts,
            (std::vector<std::string>{"Halvora wants to permanently delete 2 apps installed by an administrator."}));
  EXPECT_FALSE(wt::Exists(quoted));
  EXPECT_FALSE(wt::Exists(y));
  // Only the bundle moves; its parent folder stays.
  EXPECT_TRUE(wt::Exists(roots_.tree().Path("root/A'pp")));
  // Each line's temporary folder is deleted after the move.
  EXPECT_TRUE(listNames(roots_.root() + "/var/tmp")->empty());

  RemoveAppsAsAdmin({App("Z")}, prompt);
  EXPECT_EQ(prompt.prompts.back(), "Halvora wants to permanently delete this app installed by an administrator.");

  // Links, relative paths and non-apps run nothing.
  wt::Link(apps_ + "/L.app", App("W"));
  // A link, a relative path, a name without ".app" and a missing bundle are all skipped, so
  // nothing is kept and no prompt runs: the count stays 2.
  auto none = RemoveAppsAsAdmin({apps_ + "/L.app", "Applications/W.app", apps_ + "/W", apps_ + "/Gone.app"}, prompt);
  EXPECT_TRUE(none.status);
  EXPECT_EQ(prompt.prompts.size(), 2u);
}

TEST_F(Removal, AdminBatchNamesTheAppWhoseLineFailed) {
  std::string x = App("X");
  std::string y = App("Y");
  ScriptPrompt prompt;
  {
    // No temporary folder: every line fails, each app is named, and the
    // markers the script prints stay out of the message.
    auto batch = RemoveAppsAsAdmin({y, x}, prompt);
    // Without var/tmp every mktemp fails, so each line prints its marker and both apps land in
    // failed.
    ASSERT_FALSE(batch.status);
    const std::string& msg = batch.status.error().message();
    EXPECT_TRUE(msg.starts_with("couldn’t delete: ")) << msg;
    EXPECT_EQ(msg.find("halvora-remove-failed"), std::string::npos) << msg;
    EXPECT_EQ(batch.failed.size(), 2u);
    EXPECT_TRUE(wt::Exists(x) && wt::Exists(y));
  }
  // With the temporary folder present, X goes fully while Y moves but its rm stops at the
  // immutable file.
  roots_.tree().Dir("root/var/tmp");
  std::string stuck = y + "/Contents/stuck";
  wt::File(stuck);
  if (!testing::Chattr("+i", stuck)) GTEST_SKIP() << "chattr is not supported here";
  auto batch = RemoveAppsAsAdmin({y, x}, prompt);
  // Y left its folder but its remains are still in the temporary folder.
  auto left = listNames(roots_.root() + "/var/tmp").value_or(std::vector<std::string>{});
  // Unlocked before the assertions so teardown can delete Y's remains.
  for (const std::string& d : left) testing::Chattr("-i", roots_.root() + "/var/tmp/" + d + "/Y.app/Contents/stuck");
  ASSERT_FALSE(batch.status);
  // rm's "Operation not permitted" is what the platform's app protection
  // says too.
  EXPECT_TRUE(batch.status.error().message().starts_with("macOS blocked this")) << batch.status.error().message();
  ASSERT_EQ(batch.failed.size(), 1u);
  EXPECT_TRUE(batch.failed.contains(y));
  EXPECT_FALSE(wt::Exists(x));
  // Y's remains sit in one temporary folder.
  EXPECT_EQ(left.size(), 1u);
}

TEST_F(Removal, AdminBatchAnswersInTheUsersWords) {
  std::string x = App("X");
  // The sentinel and the -128 text both mean cancelled; "Operation not permitted" maps to the App
  // Management text; anything else is prefixed.
  struct Case {
    base::Error answer;
    std::string want;
  } cases[] = {
      {devclean::ErrCancelled, "cancelled"},
      {base::Error("0:80: execution error: User canceled. (-128)"), "cancelled"},
      {base::Error("mv: cannot move: Operation not permitted"),
       "macOS blocked this; allow Halvora under System Settings › Privacy & Security › App Management, then try "
       "again"},
      {base::Error("something odd"), "couldn’t delete: something odd"},
  };
  for (const Case& c : cases) {
    ScriptPrompt prompt;
    prompt.answer = c.answer;
    auto batch = RemoveAppsAsAdmin({x}, prompt);
    ASSERT_FALSE(batch.status);
    EXPECT_EQ(batch.status.error().message(), c.want);
    // The prompt fails before any script runs, so X stays.
    EXPECT_TRUE(wt::Exists(x));
  }
  // A running app is left out of the script and named.
  testing::RunningProgram prog(x, "X");
  ASSERT_TRUE(prog.ok());
  ScriptPrompt prompt;
  auto batch = RemoveAppsAsAdmin({x}, prompt);
  // The running app is dropped before the prompt, leaving nothing kept, so Run is never called.
  EXPECT_TRUE(prompt.prompts.empty());
  EXPECT_EQ(batch.failed[x], "quit the app first");
}

}  // namespace
}  // namespace halvora::appclean
