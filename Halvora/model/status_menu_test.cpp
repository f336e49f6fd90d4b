/*
 * Checks the tray texts and menus against hand-built snapshots. Lines flattens a menu into one
 * string per entry, so a whole menu compares in a single assertion, and Commands gives the fixed
 * tail every menu ends with. Byte counts are whole GiB, which FormatBytes prints as round GB
 * figures.
 */
#include "Halvora/model/status_menu.h"

#include <gtest/gtest.h>

namespace halvora::app {
namespace {

constexpr int64_t kGiB = 1073741824;

RecSnapshot Snapshot() {
  RecSnapshot s;
  s.total_bytes = 500 * kGiB;
  s.free_bytes = 100 * kGiB;
  return s;
}

// The menu written out one line per entry, so a whole menu compares at once.
std::vector<std::string> Lines(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (e.kind == MenuEntry::Kind::Separator) {
      out.push_back("---");
      continue;
    }
    // "(off) " marks a disabled entry and a box marks a set checked. The detail follows after two
    // spaces, the icon goes in angle brackets and the tab after #.
    std::string line = e.enabled ? "" : "(off) ";
    if (e.checked) line += *e.checked ? "[x] " : "[ ] ";
    line += e.label;
    if (!e.detail.empty()) line += "  " + e.detail;
    if (!e.icon.empty()) line += " <" + e.icon + ">";
    if (!e.tab.empty()) line += " #" + e.tab;
    out.push_back(line);
  }
  return out;
}

// agent: the daemon outlives the app (else it is the app's own child).
std::vector<std::string> Commands(bool notify, bool login, bool agent) {
  std::vector<std::string> v = {"---",
                                "Open Halvora",
                                "Show Halvora Folder",
                                "---",
                                std::string(notify ? "[x] " : "[ ] ") + "Notify Me About Recommendations",
                                std::string(login ? "[x] " : "[ ] ") + "Open at Login",
                                "---",
                                "Quit Halvora"};
  // The closing line is a disabled Text entry, hence the (off) prefix.
  v.push_back(agent ? "(off) Cloud tiering keeps running after you quit." : "(off) Cloud tiering stops when you quit.");
  return v;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StatusMenu, FromFixtureSnapshots) {
  // The fields are notify, login and daemon_is_child. A daemon that is not the app's child is what
  // Commands calls agent, so the tail below passes true.
  const MenuState agent{true, false, false};

  // The daemon has never answered.
  EXPECT_EQ(Lines(BuildMenu(std::nullopt, BuildDiskHeader(std::nullopt, "Data", false), agent)),
            Concat({"(off) Data", "(off) Waiting for Halvora\u2026", "---", "(off) Recommendations",
                    "(off) Nothing to clean right now"},
                   Commands(true, false, true)));

  // Scanning, nothing found yet; the app runs the daemon itself.
  auto s = Snapshot();
  s.scanning = true;
  // Notify is off, login is on and the daemon runs as the app's child, so the tail is
  // Commands(false, true, false).
  EXPECT_EQ(Lines(BuildMenu(s, BuildDiskHeader(s, "Data", false), {false, true, true})),
            Concat({"(off) Data", "(off) 100 GB available of 500 GB", "---", "(off) Recommendations",
                    "(off) Looking for space to free\u2026"},
                   Commands(false, true, false)));

  // Eight items: five shown, the section counts all eight. Low, with cloud.
  s = Snapshot();
  // 40 of 500 GiB free. With the cloud, 40 + 10 = 50 GiB free of 500 + 15 = 515 GiB. Items of 1 to
  // 8 GiB sum to 36 GiB, and "new-kind" has no symbol of its own.
  s.free_bytes = 40 * kGiB;
  s.freed_total = 3 * kGiB;
  s.cloud_total_bytes = 15 * kGiB;
  s.cloud_free_bytes = 10 * kGiB;
  s.cloud_name = "Google Drive";
  const char* ids[] = {"dev-caches", "xcode", "stale-apps", "synced", "new-kind", "system-junk", "duplicates",
                       "leftovers"};
  for (int i = 0; i < 8; ++i) s.items.push_back({ids[i], "Item " + std::to_string(i), "Why", (i + 1) * kGiB,
                                                 "tab" + std::to_string(i)});
  const auto menu = BuildMenu(s, BuildDiskHeader(s, "Data", false), agent);
  EXPECT_EQ(Lines(menu), Concat({"(off) Data", "(off) 40.0 GB available of 500 GB",
                                 "(off) With Google Drive: 50.0 GB of 515 GB", "(off) 3.0 GB freed with Halvora",
                                 "---", "(off) Recommendations \u00b7 36.0 GB",
                                 "Item 0  1.0 GB <shippingbox> #tab0", "Item 1  2.0 GB <hammer> #tab1",
                                 "Item 2  3.0 GB <app.dashed> #tab2", "Item 3  4.0 GB <icloud> #tab3",
                                 "Item 4  5.0 GB <sparkles> #tab4"},
                                Commands(true, false, true)));
  // Index 6 is Item 0, after four header lines, a separator and the section title.
  EXPECT_EQ(menu[6].tooltip, "Why");
  EXPECT_EQ(menu[6].action, MenuAction::OpenTab);
}

TEST(StatusMenu, HeaderAndTrayTexts) {
  auto s = Snapshot();
  // 50/500 is exactly 0.1 and low needs strictly less, so this is not low; used is 1 − 0.1.
  s.free_bytes = 50 * kGiB;  // exactly a tenth
  auto h = BuildDiskHeader(s, "Data", false);
  EXPECT_FALSE(h.low);
  EXPECT_DOUBLE_EQ(h.used, 0.9);
  s.free_bytes = 45 * kGiB;
  h = BuildDiskHeader(s, "Data", false);
  EXPECT_TRUE(h.low);
  EXPECT_TRUE(h.freed.empty());  // nothing freed yet, no forecast
  EXPECT_TRUE(h.combined.empty());

  // A warning forecast takes the freed line's place.
  s.freed_total = kGiB;
  // The fields are status, per_day and days_left. 14.0 days is within the warning bound and 14.1
  // is past it, so the bytes freed come back.
  s.forecast = Forecast{"filling", kGiB, 14.0};
  h = BuildDiskHeader(s, "Data", false);
  EXPECT_EQ(h.freed, "At this rate, full in about 14 days");
  EXPECT_TRUE(h.freed_is_warning);
  s.forecast->days_left = 14.1;
  h = BuildDiskHeader(s, "Data", false);
  EXPECT_EQ(h.freed, "1.0 GB freed with Halvora");
  EXPECT_FALSE(h.freed_is_warning);

  // Without figures the bar empties but keeps its last colour.
  h = BuildDiskHeader(RecSnapshot{}, "Data", true);
  EXPECT_EQ(h.detail, "Waiting for Halvora\u2026");
  EXPECT_EQ(h.used, 0);
  EXPECT_TRUE(h.low);

  EXPECT_EQ(TrayLabel(std::nullopt), "");
  EXPECT_EQ(TrayLabel(s), "45.0 GB");
  // No cloud figures and no items are set yet, so only the first part appears.
  EXPECT_EQ(TrayTooltip(s), "45.0 GB free on this computer");
  // A zero cloud total counts as no cloud, even though the value is present.
  s.cloud_total_bytes = 0;  // no Google account
  s.cloud_free_bytes = 0;
  s.items = {{"docker", "Prune", "Old images", 2 * kGiB, "dev/docker"}};
  EXPECT_EQ(TrayTooltip(s), "45.0 GB free on this computer \u00b7 2.0 GB can be freed");
  // With the cloud, 45 + 5 = 50 GiB free and 500 + 15 = 515 GiB in total.
  s.cloud_total_bytes = 15 * kGiB;
  s.cloud_free_bytes = 5 * kGiB;
  // The cloud is named as the daemon names it, never Google by default.
  const std::pair<const char*, const char*> names[] = {
      {"Google Drive", "Google Drive"},
      {"Simulated cloud on this computer", "Simulated cloud on this computer"},
      {"", "the cloud"},
  };
  for (const auto& [given, shown] : names) {
    s.cloud_name = given;
    EXPECT_EQ(TrayTooltip(s), std::string("45.0 GB free on this computer \u00b7 50.0 GB with ") + shown +
                                  " \u00b7 2.0 GB can be freed");
    EXPECT_EQ(BuildDiskHeader(s, "Data", false).combined, std::string("With ") + shown + ": 50.0 GB of 515 GB");
  }
}

TEST(StatusMenu, SymbolsOfTheDaemonsIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"dev-caches", "shippingbox"}, {"app-caches", "shippingbox"}, {"docker", "shippingbox"},
      {"dev-build", "hammer"},       {"xcode", "hammer"},           {"stale-apps", "app.dashed"},
      {"synced", "icloud"},          {"system-junk", "trash"},      {"duplicates", "doc.on.doc"},
      {"leftovers", "questionmark.app.dashed"}, {"", "sparkles"}, {"Docker", "sparkles"},
  };
  // Matching is exact, so an empty id and a differently cased one both fall back.
  for (const auto& [id, symbol] : cases) EXPECT_EQ(RecommendationSymbol(id), symbol) << id;
}

}  // namespace
}  // namespace halvora::app
