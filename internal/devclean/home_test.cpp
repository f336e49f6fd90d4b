// The home-folder and system-root hooks never yield a relative path, and a
// fake root keeps every system place inside it.
#include "devclean/home.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "devclean/system_root.h"
#include "devclean/testing/fake_roots.h"

namespace halvora::devclean {
namespace {

TEST(HomeTest, UnknownHomeTouchesNothing) {
  auto saved = cacheHome;
  struct Case {
    const char* home;
    const char* want;
  } cases[] = {
      {"", ""},
      {"relative/home", ""},
      {"/Users/me", "/Users/me/Library/Caches"},
  };
  for (const auto& c : cases) {
    cacheHome = [&] { return std::string(c.home); };
    EXPECT_EQ(UnderHome("Library/Caches"), c.want) << c.home;
  }
  cacheHome = saved;

  const char* old = std::getenv("HOME");
  std::string keep = old ? old : "";
  ::setenv("HOME", "not/absolute", 1);
  EXPECT_EQ(SystemHome(), "");
  ::setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(SystemHome(), "/home/someone");
  if (old) ::setenv("HOME", keep.c_str(), 1); else ::unsetenv("HOME");
}

TEST(SystemRootTest, PlacesAreUsedAsWrittenOrKeptInsideAFakeRoot) {
  struct Case {
    const char* root;
    const char* place;
    const char* want;
  } cases[] = {
      {"", "/Library/Logs", "/Library/Logs"},
      {"", "/private/var/log/", "/private/var/log"},
      {"/tmp/fake", "/Library/Logs", "/tmp/fake/Library/Logs"},
      {"/tmp/fake", "/../../etc/passwd", "/tmp/fake/etc/passwd"},
      {"/tmp/fake", "relative/place", ""},
      {"/tmp/fake", "", ""},
      {"not/absolute", "/Library", ""},
  };
  auto saved = systemRoot;
  for (const auto& c : cases) {
    systemRoot = [&] { return std::string(c.root); };
    EXPECT_EQ(UnderSystemRoot(c.place), c.want) << c.root << " + " << c.place;
  }
  systemRoot = saved;
  EXPECT_EQ(UnderSystemRoot("/Applications"), "/Applications") << "production is the real root";
}

TEST(FakeRootsTest, BothHooksPointIntoOneScratchTreeAndComeBack) {
  std::string realHome = UnderHome("x");
  {
    testing::FakeRoots roots;
    ASSERT_TRUE(roots.ok());
    EXPECT_EQ(UnderHome("Library/Caches"), roots.home() + "/Library/Caches");
    EXPECT_EQ(UnderSystemRoot("/var/log"), roots.root() + "/var/log");
    roots.tree().File("root/var/log/system.log", "boot");
    EXPECT_TRUE(roots.tree().Exists("root/var/log/system.log"));
  }
  EXPECT_EQ(UnderHome("x"), realHome);
  EXPECT_EQ(UnderSystemRoot("/var/log"), "/var/log");
}

}  // namespace
}  // namespace halvora::devclean
