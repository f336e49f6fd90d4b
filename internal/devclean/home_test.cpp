// The home-folder and system-root hooks never yield a relative path, and a
// fake root keeps every system place inside it.
#include "devclean/home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "devclean/system_root.h"
#include "devclean/testing/fake_roots.h"
#include "devclean/tool_caches.h"

namespace halvora::devclean {
namespace {

TEST(HomeTest, UnknownHomeTouchesNothing) {
  // The hook is saved and put back so later tests see the real home again.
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
    // The lambda holds c by reference; this is sound because it is replaced before c changes and
    // restored after the loop.
    cacheHome = [&] { return std::string(c.home); };
    EXPECT_EQ(UnderHome("Library/Caches"), c.want) << c.home;
  }
  cacheHome = saved;

  // HOME is copied into keep before setenv, since setenv may invalidate the pointer getenv
  // returned.
  const char* old = std::getenv("HOME");
  std::string keep = old ? old : "";
  ::setenv("HOME", "not/absolute", 1);
  EXPECT_EQ(SystemHome(), "");
  ::setenv("HOME", "/home/someone/", 1);
  // The trailing slash is removed by CleanPath.
  EXPECT_EQ(SystemHome(), "/home/someone");
  // HOME is restored, or unset again if it was unset before.
  if (old) ::setenv("HOME", keep.c_str(), 1); else ::unsetenv("HOME");
}

// Every tool takes its XDG places and user folders from here: a variable
// moves its folder (the tool caches in it too), and the user's folders are
// user-dirs.dirs's, in the config folder the variable names.
TEST(HomeTest, XdgFoldersAndUserFoldersFollowTheEnvironmentAndUserDirs) {
  // FakeRoots points the home hook at a scratch home with no user-dirs.dirs, so the English folder
  // names apply.
  testing::FakeRoots roots;
  const std::string h = roots.home();
  EXPECT_EQ(CacheFolder(), h + "/.cache");
  EXPECT_EQ(StateFolder(), h + "/.local/state");
  EXPECT_EQ(UserFolder("DOCUMENTS"), h + "/Documents") << "no user-dirs.dirs: the English names";
  EXPECT_EQ(UserFolder("VIDEOS"), h + "/Videos");
  EXPECT_TRUE(KnownCachePaths().contains(h + "/.cache/uv"));

  // The four values cover an absolute path under home, an absolute path outside it, a relative
  // value and an empty one; the last two fall back to the default under home.
  std::map<std::string, std::string> env = {{"XDG_CACHE_HOME", h + "/.var/cache"},
                                            {"XDG_CONFIG_HOME", roots.root() + "/conf"},
                                            {"XDG_DATA_HOME", "relative/share"},
                                            {"XDG_STATE_HOME", ""}};
  // env[name] is reached only after contains, so the lookup never inserts a key.
  xdgVariable = [&env](const std::string& name) { return env.contains(name) ? env[name] : std::string(); };
  EXPECT_EQ(CacheFolder(), h + "/.var/cache");
  EXPECT_EQ(ConfigFolder(), roots.root() + "/conf");
  EXPECT_EQ(DataFolder(), h + "/.local/share") << "a relative value is ignored";
  EXPECT_EQ(StateFolder(), h + "/.local/state");
  const auto known = KnownCachePaths();
  // Tool caches follow the moved cache folder, and ~/.ccache is still listed alongside it.
  EXPECT_TRUE(known.contains(h + "/.var/cache/uv") && known.contains(h + "/.var/cache/huggingface") &&
              known.contains(h + "/.var/cache/ccache") && known.contains(h + "/.ccache"));
  EXPECT_FALSE(known.contains(h + "/.cache/uv"));
  EXPECT_EQ(HomeRelative(h + "/.var/cache/uv"), "~/.var/cache/uv");
  // A path outside the home stays absolute.
  EXPECT_EQ(HomeRelative(roots.root() + "/conf"), roots.root() + "/conf");

  // The tree path "root/conf" is the folder XDG_CONFIG_HOME names above, so the user-dirs file
  // lands where UserFolder reads it.
  roots.tree().File("root/conf/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(UserFolder("DOCUMENTS"), h + "/Dokumente");
  EXPECT_EQ(UserFolder("DOWNLOAD"), "") << "the file is there and leaves it out";
  // An empty home yields "" even with a user-dirs file present.
  EXPECT_EQ(UserFolderOf("", "DOCUMENTS"), "");
}

// Each case pairs a root hook with a place and the expected path.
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
  // With the default hook, places are used as written.
  EXPECT_EQ(UnderSystemRoot("/Applications"), "/Applications") << "production is the real root";
}

// Leaving the FakeRoots scope must put both hooks back, so home and system paths return to their
// values from before.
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
