// The recommendations from seeded results: each kind's body and bytes, and
// the order.
#include "server/insights/recommendations.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "base/platform_kind.h"
#include "server/testing/time.h"

namespace halvora::server {
namespace {

// A fixed clock makes app ages exact multiples of kDay from this instant.
constexpr int64_t kNow = 1'800'000'000;
using testing::kDay;
constexpr int64_t MB = 1'000'000;

// Only items "a" (40 MB) and "d" (2 MB) are preselected and unblocked, so each available tool
// built here should yield 42 MB.
devtools::Report Tool(std::string name, bool available) {
  devtools::Report r;
  r.Tool = std::move(name);
  r.Available = available;
  devtools::Category a;
  a.Items = {{.Id = "a", .Bytes = 40 * MB, .Selected = true},
             {.Id = "b", .Bytes = 1000 * MB, .Selected = false},
             {.Id = "c", .Bytes = 2000 * MB, .Selected = true, .Blocked = "in use"}};
  devtools::Category b;
  b.Items = {{.Id = "d", .Bytes = 2 * MB, .Selected = true}};
  r.Categories = {a, b};
  return r;
}

// Seeds every source, so each of the ten kinds is produced once; each case in the other tests
// changes one piece of this.
RecommendationSources Everything() {
  RecommendationSources s;
  s.now = kNow;
  auto dev = std::make_shared<devclean::Result>();
  // Two caches make 35 MB. The one "artifact" item counts as a build folder of 700 MB, the largest
  // entry.
  dev->Items = {{.Kind = "cache", .Bytes = 30 * MB},
                {.Kind = "cache", .Bytes = 5 * MB},
                {.Kind = "artifact", .Bytes = 700 * MB}};
  s.dev = dev;
  auto apps = std::make_shared<appclean::Result>();
  // Old (200 days) and Tiny (91 days) are past the cut, Recent (89 days) is not, and Never seen
  // has LastUsed 0. That gives 2 apps and 320 MB + 1000 bytes.
  apps->Apps = {{.Name = "Old", .Bytes = 300 * MB, .DataBytes = 20 * MB, .LastUsed = kNow - 200 * kDay},
                {.Name = "Tiny", .Bytes = 1000, .LastUsed = kNow - 91 * kDay},
                {.Name = "Recent", .Bytes = 900 * MB, .LastUsed = kNow - 89 * kDay},
                {.Name = "Never seen", .Bytes = 800 * MB, .LastUsed = 0}};
  apps->Caches = {{.Bytes = 50 * MB}};
  apps->CacheBytes = 50 * MB;
  apps->Leftovers = {{.ID = "x"}, {.ID = "y"}, {.ID = "z"}};
  apps->LeftoverBytes = 90 * MB;
  s.apps = apps;
  s.xcode = std::make_shared<devtools::Report>(Tool("xcode", true));
  s.docker = std::make_shared<devtools::Report>(Tool("docker", true));
  // One group of three copies of a 10 MB file.
  s.dupes = std::make_pair(20 * MB, int64_t{2});
  db::StorageStats st;
  st.SyncedFiles = 1;
  st.LocalCacheBytes = 3 * MB;
  s.stats = st;
  auto junk = std::make_shared<sysclean::Result>();
  auto category = [](const char* id, bool selected, int64_t bytes, int64_t count) {
    sysclean::Category c;
    c.ID = id;
    c.Selected = selected;
    c.Bytes = bytes;
    c.Count = count;
    return c;
  };
  // Only logs and crash_reports are summed: 8 + 2 MB and 5 + 1 items give 10 MB and "6 items".
  junk->Categories = {
      category("logs", true, 8 * MB, 5),
      category("caches", true, 400 * MB, 9),           // never offered here
      category("installers", false, 300 * MB, 2),      // a review category, not preselected
      category("crash_reports", true, 2 * MB, 1),
      category("trash", true, -1, 4),                  // unmeasured
  };
  s.junk = junk;
  return s;
}

// platformKind saying kind for the life of the object.
class AsPlatform {
 public:
  // The current function is kept so the destructor can put it back, and later tests do not inherit
  // the forced platform.
  explicit AsPlatform(base::PlatformKind kind) : saved_(base::platformKind) {
    base::platformKind = [kind] { return kind; };
  }
  ~AsPlatform() { base::platformKind = saved_; }

 private:
  std::function<base::PlatformKind()> saved_;
};

TEST(Recommendations, EachKindFromItsResult) {
  // Pins the platform to Mac so the Mac-only kinds are kept whatever the host is.
  AsPlatform mac(base::PlatformKind::kMac);
  auto items = Recommend(Everything());
  std::map<std::string, Recommendation> byID;
  // The map is keyed by ID, so a repeated ID would collapse into one entry; the size check below
  // would then fail.
  for (const auto& r : items) byID[r.ID] = r;

  struct Want {
    const char* id;
    const char* title;
    const char* tab;
    const char* body;
    int64_t bytes;
  };
  const Want want[] = {
      {"dev-caches", "Clear developer caches", "dev/caches", "2 tool caches that refill on your next build.", 35 * MB},
      {"dev-build", "Clean up build files", "dev/build", "1 build folder that rebuild themselves when needed.",
       700 * MB},
      {"app-caches", "Clear app caches", "apps/caches", "1 app cache over 20 MB. Apps recreate what they need.",
       50 * MB},
      {"stale-apps", "Remove unused apps", "apps/unused", "2 apps not opened in 90+ days.", 320 * MB + 1000},
      {"system-junk", "Clean up system junk", "system",
       "Old logs, crash reports and temporary files: 6 items nothing needs any more.", 10 * MB},
      {"xcode", "Clean up Xcode", "dev/xcode",
       "Old simulator runtimes and caches that Xcode downloads again when needed.", 42 * MB},
      {"docker", "Clean up Docker", "dev/docker", "Unused images, stopped containers and build cache.", 42 * MB},
      {"leftovers", "Remove app leftovers", "apps/leftovers",
       "Settings, caches and support files of 3 apps you already deleted.", 90 * MB},
      {"duplicates", "Remove duplicate files", "dupes", "2 extra copies of files you already have.", 20 * MB},
      {"synced", "Make synced files cloud-only", "drive", "1 file already safe in the cloud.", 3 * MB},
  };
  // Exactly the ten wanted kinds, with nothing extra.
  EXPECT_EQ(items.size(), std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(w.id);
    ASSERT_TRUE(byID.count(w.id));
    const Recommendation& r = byID[w.id];
    EXPECT_EQ(r.Title, w.title);
    EXPECT_EQ(r.Tab, w.tab);
    EXPECT_EQ(r.Body, w.body);
    EXPECT_EQ(r.Bytes, w.bytes);
  }
  // The list never rises. dev-build at 700 MB must lead, ahead of the 320 MB + 1000 stale apps.
  for (size_t i = 1; i < items.size(); ++i) EXPECT_GE(items[i - 1].Bytes, items[i].Bytes) << i;
  EXPECT_EQ(items.front().ID, "dev-build");

  nlohmann::ordered_json j = ToJSON(byID["synced"]);
  // The exact dump pins the key order id, title, body, bytes, tab, which ordered_json keeps from
  // ToJSON.
  EXPECT_EQ(j.dump(), R"({"id":"synced","title":"Make synced files cloud-only","body":"1 file already safe in the cloud.","bytes":3000000,"tab":"drive"})");
}

// Elsewhere nothing leads to a tab only a Mac has.
TEST(Recommendations, OnLinuxNoneLeadsToAMacOnlyTab) {
  // With Linux forced, xcode, app-caches and leftovers must be gone even though their sources are
  // full, leaving these seven.
  AsPlatform linux(base::PlatformKind::kLinux);
  std::set<std::string> ids;
  for (const auto& r : Recommend(Everything())) ids.insert(r.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"dev-caches", "dev-build", "stale-apps", "system-junk", "docker", "duplicates",
                                        "synced"}));
}

TEST(Recommendations, NothingToOffer) {
  struct Case {
    const char* name;
    std::function<void(RecommendationSources&)> change;
    std::vector<std::string> missing;
  };
  // Each case starts from a fresh Everything() and changes one thing, then checks that the named
  // kinds are absent.
  const Case cases[] = {
      {"no results at all", [](RecommendationSources& s) { s = RecommendationSources{.now = kNow}; }, {}},
      {"tools not available",
       [](RecommendationSources& s) {
         // These reports still hold 42 MB of preselected bytes, so only Available can be what
         // removes them.
         s.xcode = std::make_shared<devtools::Report>(Tool("xcode", false));
         s.docker = std::make_shared<devtools::Report>(Tool("docker", false));
       },
       {"xcode", "docker"}},
      {"one extra copy", [](RecommendationSources& s) { s.dupes = std::make_pair(10 * MB, int64_t{1}); }, {}},
      {"no wasted bytes", [](RecommendationSources& s) { s.dupes = std::make_pair(int64_t{0}, int64_t{0}); },
       {"duplicates"}},
      {"system junk only in caches, unselected or unmeasured",
       [](RecommendationSources& s) {
         // Everything's result is held as const, so it is copied before changing. Unselecting logs
         // and crash_reports leaves caches (excluded), installers (unselected) and trash (-1),
         // which sum to nothing.
         auto j = std::make_shared<sysclean::Result>(*s.junk);
         for (auto& c : j->Categories)
           if (c.ID == "logs" || c.ID == "crash_reports") c.Selected = false;
         s.junk = j;
       },
       {"system-junk"}},
      {"synced files without local bytes", [](RecommendationSources& s) { s.stats->LocalCacheBytes = 0; }, {"synced"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecommendationSources s = Everything();
    c.change(s);
    auto items = Recommend(s);
    for (const auto& r : items) {
      for (const auto& m : c.missing) EXPECT_NE(r.ID, m);
      // With one extra copy the entry stays, but its body must use the singular form.
      if (r.ID == "duplicates" && std::string(c.name) == "one extra copy") {
        EXPECT_EQ(r.Body, "1 extra copy of files you already have.");
      }
    }
    // A source set holding only the clock must give an empty list.
    if (std::string(c.name) == "no results at all") {
      EXPECT_TRUE(items.empty());
    }
  }
}

}  // namespace
}  // namespace halvora::server
