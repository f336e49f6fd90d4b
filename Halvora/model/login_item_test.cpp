#include "Halvora/model/login_item.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace halvora::app {
namespace {

class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("app-login");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    path_ = tmp_ + "/config/autostart/halvora-app.desktop";
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }
  std::string tmp_, path_;
};

TEST_F(LoginItem, OnOffAndHiddenEntries) {
  EXPECT_FALSE(LoginItemEnabled(path_));
  ASSERT_TRUE(SetLoginItem(path_, true, "/opt/Halvora/halvora-app"));
  EXPECT_TRUE(LoginItemEnabled(path_));
  auto text = base::ReadFile(path_);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"/opt/Halvora/halvora-app\"\n"), std::string::npos) << *text;
  ASSERT_TRUE(SetLoginItem(path_, false, ""));
  EXPECT_FALSE(LoginItemEnabled(path_));
  ASSERT_TRUE(SetLoginItem(path_, false, ""));  // already off is no failure

  // The desktop's own settings hide an entry rather than delete it.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "[Desktop Entry]\nType=Application\nExec=x\nHidden = true\n", 0644));
  EXPECT_FALSE(LoginItemEnabled(path_));
  ASSERT_TRUE(base::WriteFileAtomic(path_, "[Desktop Entry]\nExec=x\nHidden=false\n[Desktop Action a]\nHidden=true\n",
                                    0644));
  EXPECT_TRUE(LoginItemEnabled(path_));
  ASSERT_TRUE(SetLoginItem(path_, true, "/opt/Halvora/halvora-app"));
  EXPECT_TRUE(LoginItemEnabled(path_));
}

TEST_F(LoginItem, ExecLineKeepsAnyPathOneArgument) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/My Apps/halvora-app", R"("/opt/My Apps/halvora-app")"},
      {"/opt/$HOME/`id`/a\"b", R"("/opt/\\$HOME/\\`id\\`/a\\"b")"},
      {"/opt/100%/a\\b", R"("/opt/100%%/a\\\\b")"},
  };
  for (const auto& [program, exec] : cases) {
    auto got = DesktopExecArg(program);
    ASSERT_TRUE(got) << program;
    EXPECT_EQ(*got, exec) << program;
  }
  EXPECT_FALSE(DesktopExecArg("/opt/a\nExec=/bin/evil"));
  auto s = SetLoginItem(path_, true, "/opt/a\nb");
  ASSERT_FALSE(s);
  EXPECT_FALSE(LoginItemEnabled(path_));
}

TEST_F(LoginItem, FailureIsReported) {
  // A file where the autostart folder should be.
  ASSERT_TRUE(base::MakeDirs(tmp_ + "/config", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ + "/config/autostart", "", 0600));
  EXPECT_FALSE(SetLoginItem(path_, true, "/opt/halvora-app"));
  EXPECT_FALSE(LoginItemEnabled(path_));
}

}  // namespace
}  // namespace halvora::app
