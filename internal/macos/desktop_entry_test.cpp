/*
 * Checks that WithHidden replaces Hidden only inside [Desktop Entry] and adds the group when it is
 * missing. It also checks that DesktopEntryKeys keeps only the trimmed, unlocalised, first-seen
 * keys of that group.
 */
#include "macos/desktop_entry.h"

#include <gtest/gtest.h>

namespace halvora::macos {
namespace {

TEST(DesktopEntries, HiddenIsSetInTheEntryGroupOnly) {
  EXPECT_EQ(WithHidden("[Desktop Entry]\nName=A\nHidden=false\n", true), "[Desktop Entry]\nHidden=true\nName=A\n");
  EXPECT_EQ(WithHidden("[Desktop Entry]\nName=A\n[Desktop Action x]\nName=B\nHidden=true\n", false),
            "[Desktop Entry]\nHidden=false\nName=A\n[Desktop Action x]\nName=B\nHidden=true\n");
  EXPECT_EQ(WithHidden("# no group\n", false), "# no group\n[Desktop Entry]\nHidden=false\n");
}

TEST(DesktopEntries, KeysOfTheEntryGroupAndItsSwitches) {
  // Hidden=true under the action group must not hide the entry, because only keys of [Desktop
  // Entry] are read.
  auto keys = DesktopEntryKeys("# c\n[Desktop Entry]\nName = A \nName[de]=B\nExec=x\nExec=y\n[Desktop Action n]\nHidden=true\n");
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"Name", "A"}, {"Exec", "x"}}));
  EXPECT_FALSE(DesktopEntryHidden(keys));
  EXPECT_TRUE(DesktopEntryHidden(DesktopEntryKeys("[Desktop Entry]\nHidden=true\n")));
  EXPECT_TRUE(DesktopEntryHidden(DesktopEntryKeys("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n")));
}

}  // namespace
}  // namespace halvora::macos
