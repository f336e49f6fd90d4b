// The home-folder hook never yields a relative path.
#include "devclean/home.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace halvora::devclean
