/*
 * Checks the menu data and launch rules: menu order, chosen accelerators, no shortcut used twice,
 * the Go menu's pages and digit keys, zoom clamping, and the edges of the login and setup rules.
 */
#include "Halvora/model/app_menu.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace halvora::app {
namespace {

// Returns the first item with this label in any menu, or nullptr; menu titles are not searched, so
// "Halvora" finds the Window item.
const MenuItem* Find(const std::string& label) {
  for (const auto& m : MainMenu())
    for (const auto& i : m.items)
      if (i.label == label) return &i;
  return nullptr;
}

TEST(AppMenu, MenusInOrderWithTheirShortcuts) {
  std::vector<std::string> titles;
  for (const auto& m : MainMenu()) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Halvora", "File", "Edit", "View", "Go", "Window", "Help"}));

  // An empty expected value asserts that the item has no shortcut.
  const std::map<std::string, std::string> accels = {
      {"Settings\u2026", "<Primary>comma"}, {"Quit Halvora", "<Primary>q"},
      {"Open Halvora Folder", "<Primary><Shift>o"}, {"Close Window", "<Primary>w"},
      {"Redo", "<Primary><Shift>z"},        {"Reload", "<Primary>r"},
      {"Actual Size", "<Primary>0"},        {"Zoom In", "<Primary>plus"},
      {"Zoom Out", "<Primary>minus"},       {"Halvora", "<Primary><Shift>0"},
      {"Show Service Log", ""},             {"Set Up Halvora\u2026", ""},
  };
  for (const auto& [label, accel] : accels) {
    const MenuItem* item = Find(label);
    ASSERT_NE(item, nullptr) << label;
    EXPECT_EQ(item->accel, accel) << label;
  }

  // One shortcut, one item: a clash would make GTK fire only one of them.
  std::set<std::string> seen;
  for (const auto& m : MainMenu())
    for (const auto& i : m.items) {
      if (i.IsSeparator()) {
        // A separator must also have an empty action and an empty accelerator.
        EXPECT_TRUE(i.action.empty() && i.accel.empty()) << m.title;
        continue;
      }
      EXPECT_FALSE(i.action.empty()) << i.label;
      // insert gives false for a second copy, and the message names the repeated accelerator.
      if (!i.accel.empty()) { EXPECT_TRUE(seen.insert(i.accel).second) << i.accel; }
    }
}

TEST(AppMenu, GoMenuOpensThePages) {
  const Menu* go = nullptr;
  for (const auto& m : MainMenu())
    if (m.title == "Go") go = &m;
  ASSERT_NE(go, nullptr);
  // There are twelve pages, so the last three have no digit shortcut.
  ASSERT_EQ(go->items.size(), 12u);
  const char* pages[] = {"overview", "space", "system", "mac", "dupes", "dev",
                         "apps", "autopilot", "startup", "drive", "deleted", "activity"};
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(go->items[i].page, pages[i]);
    EXPECT_EQ(go->items[i].action, "app.go");
    EXPECT_EQ(go->items[i].accel, i < 9 ? "<Primary>" + std::to_string(i + 1) : "") << pages[i];
  }
  EXPECT_EQ(go->items[3].label, "Large Files");
}

TEST(AppMenu, ZoomStaysWithinItsLimits) {
  EXPECT_DOUBLE_EQ(ZoomIn(1.95), 2.0);
  EXPECT_DOUBLE_EQ(ZoomIn(2.0), 2.0);
  EXPECT_DOUBLE_EQ(ZoomOut(0.65), 0.6);
  EXPECT_DOUBLE_EQ(ZoomOut(0.6), 0.6);
  double z = 1.0;
  // Thirty steps of 0.1 from 1.0 would pass 2.0, and thirty steps back would pass 0.6, so the
  // clamps must hold.
  for (int i = 0; i < 30; ++i) z = ZoomIn(z);
  EXPECT_DOUBLE_EQ(z, 2.0);
  for (int i = 0; i < 30; ++i) z = ZoomOut(z);
  EXPECT_DOUBLE_EQ(z, 0.6);
  // Near, not equal: 1.0 + 0.1 - 0.1 need not round back to 1.0 exactly.
  EXPECT_NEAR(ZoomOut(ZoomIn(1.0)), 1.0, 1e-9);
}

TEST(LaunchRules, LoginStartAndSetup) {
  using S = std::chrono::duration<double>;
  EXPECT_TRUE(StartsHidden(true, S(100)));
  EXPECT_FALSE(StartsHidden(true, S(300)));
  // 240 s is the window's own length and already counts as too late.
  EXPECT_FALSE(StartsHidden(true, S(240)));
  EXPECT_FALSE(StartsHidden(false, S(100)));
  EXPECT_TRUE(ShowsSetup(std::nullopt));
  EXPECT_TRUE(ShowsSetup(false));
  EXPECT_FALSE(ShowsSetup(true));
}

}  // namespace
}  // namespace halvora::app
