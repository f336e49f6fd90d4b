/*
 * Tests UserDefaults against a real file inside a fresh temporary folder, which TearDown removes.
 * The file's parent folders do not exist at first, so the first Set must create them. The last
 * test checks the small rules from window_rules.h.
 */
#include "Halvora/model/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Halvora/model/window_rules.h"
#include "base/files.h"

namespace halvora::app {
namespace {

class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("app-defaults");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    path_ = tmp_ + "/config/halvora/defaults.json";
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }
  std::string tmp_, path_;
};

TEST_F(Defaults, SetKeepsOtherKeysAndWritesAPrivateFile) {
  UserDefaults d(path_);
  EXPECT_FALSE(d.Double("daemonMTime"));
  ASSERT_TRUE(d.Set("theme", "dark"));
  ASSERT_TRUE(d.Set("daemonMTime", 1700000000.25));
  EXPECT_EQ(d.String("theme"), "dark");
  // The double comes back exactly, including its .25 fraction, after a round trip through the
  // file.
  EXPECT_EQ(d.Double("daemonMTime"), 1700000000.25);
  // A second reader of the same file (another part of the app) agrees.
  EXPECT_EQ(UserDefaults(path_).String("theme"), "dark");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared; the rest of st_mode holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Defaults, WrongTypesAndABrokenFileReadAsAbsent) {
  ASSERT_TRUE(base::MakeDirs(tmp_ + "/config/halvora", 0700));
  // Each key holds a value of the wrong JSON type for the getter used on it below.
  ASSERT_TRUE(base::WriteFileAtomic(path_, R"({"daemonMTime": "yesterday", "theme": 3, "setupDone": "yes"})", 0600));
  UserDefaults d(path_);
  EXPECT_FALSE(d.Double("daemonMTime"));
  EXPECT_FALSE(d.String("theme"));
  EXPECT_FALSE(d.Bool("setupDone"));

  // Not JSON, an array rather than an object, and an empty file. Each reads as absent, and Set
  // then replaces it with an object holding only theme.
  for (const char* broken : {"{not json", "[1,2]", ""}) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, broken, 0600));
    EXPECT_FALSE(d.String("theme")) << broken;
    ASSERT_TRUE(d.Set("theme", "light")) << broken;
    EXPECT_EQ(d.String("theme"), "light") << broken;
  }
}

TEST(WindowRules, ThemeTitlebarDragAndLoadFailures) {
  EXPECT_EQ(AppearanceFor("dark"), Appearance::kDark);
  EXPECT_EQ(AppearanceFor("light"), Appearance::kLight);
  EXPECT_EQ(AppearanceFor("system"), Appearance::kSystem);
  // Matching is case sensitive: "Dark" is no known theme and falls back to the system appearance.
  EXPECT_EQ(AppearanceFor("Dark"), Appearance::kSystem);

  EXPECT_EQ(TitlebarActionFor("minimize"), TitlebarAction::kMinimize);
  EXPECT_EQ(TitlebarActionFor("none"), TitlebarAction::kNone);
  for (const char* other : {"toggle-maximize", "lower", "menu", ""})
    EXPECT_EQ(TitlebarActionFor(other), TitlebarAction::kMaximize) << other;

  EXPECT_TRUE(DragFromMessage(true));
  for (const auto& body : {nlohmann::json(false), nlohmann::json("true"), nlohmann::json(1), nlohmann::json()})
    EXPECT_FALSE(DragFromMessage(body)) << body.dump();

  LoadFailures f;
  EXPECT_EQ(f.OnFailure(true), LoadFailures::Step::kIgnore);
  // kMaxRestarts failures in a row each ask for a restart, and the next one gives up. A cancelled
  // load is ignored whatever the count.
  for (int i = 0; i < LoadFailures::kMaxRestarts; ++i) EXPECT_EQ(f.OnFailure(false), LoadFailures::Step::kRestart);
  EXPECT_EQ(f.OnFailure(false), LoadFailures::Step::kGiveUp);
  EXPECT_EQ(f.OnFailure(true), LoadFailures::Step::kIgnore);
  // Reset and OnLoaded both clear the count, so the full restart budget is available again.
  f.Reset();
  EXPECT_EQ(f.OnFailure(false), LoadFailures::Step::kRestart);
  f.OnLoaded();
  for (int i = 0; i < LoadFailures::kMaxRestarts; ++i) EXPECT_EQ(f.OnFailure(false), LoadFailures::Step::kRestart);
}

}  // namespace
}  // namespace halvora::app
