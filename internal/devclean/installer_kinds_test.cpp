/*
 * Tests IsInstallerName under both platforms by swapping base::platformKind. Mac images and
 * packages count on either platform; Linux packages, packed or not, count only on Linux. A name
 * with no stem, or with some other final suffix, never counts.
 */
#include "devclean/installer_kinds.h"

#include <gtest/gtest.h>

#include "base/platform_kind.h"

namespace halvora::devclean {
namespace {

// "archive.tar.gz" loses ".tar.gz" and is left with no dot, so it is no installer. "notes.deb.txt"
// ends in ".txt", so no packing is removed and its kind is ".txt".
TEST(InstallerKinds, EachPlatformsPackagesPackedOrNot) {
  struct Case {
    const char* name;
    bool onMac, onLinux;
  } cases[] = {
      {"Disk.dmg", true, true},          {"setup.PKG", true, true},       {"ubuntu.iso", true, true},
      {"a.deb", false, true},            {"A.DEB", false, true},          {"b.AppImage", false, true},
      {"c.rpm", false, true},            {"d.flatpakref", false, true},   {"d.flatpak", false, true},
      {"e.run", false, true},            {"f.AppImage.zip", false, true}, {"g.deb.tar.xz", false, true},
      {"deb", false, false},             {".deb", false, false},          {"notes.deb.txt", false, false},
      {"archive.tar.gz", false, false},  {"run", false, false},           {"a.running", false, false},
      {"Disk.dmg.txt", false, false},    {"movie.mkv", false, false},
  };
  // The platform hook is saved so later tests see the real platform after the loop restores it.
  const auto saved = base::platformKind;
  for (const Case& c : cases) {
    // Each name is checked under both platforms in turn.
    base::platformKind = [] { return base::PlatformKind::kMac; };
    EXPECT_EQ(IsInstallerName(c.name), c.onMac) << c.name << " on a Mac";
    base::platformKind = [] { return base::PlatformKind::kLinux; };
    EXPECT_EQ(IsInstallerName(c.name), c.onLinux) << c.name << " on Linux";
  }
  base::platformKind = saved;
}

}  // namespace
}  // namespace halvora::devclean
