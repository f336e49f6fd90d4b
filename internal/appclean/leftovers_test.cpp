// Leftovers of deleted apps in a fake home, with a fake mdfind telling which
// apps are installed and a fake launchctl recording what it was asked.
#include "appclean/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appclean/places.h"
#include "appclean/testing/bundles.h"
#include "base/files.h"
#include "cmdrun/runner.h"
#include "devclean/disk_size.h"
#include "devclean/testing/fake_roots.h"

namespace halvora::appclean {
namespace {

namespace wt = walk::testing;

// What removing one file gives back: its blocks, not its length.
int64_t Taken(const std::string& p) {
  struct stat st {};
  // Returns -1 when lstat fails, so a missing file can never match a real size.
  return ::lstat(p.c_str(), &st) == 0 ? devclean::diskBytes(st) : -1;
}
using testing::Age;

TEST(LeftoverRules, VendorPartsNamesAndShapes) {
  EXPECT_EQ(vendorParts("com.acme.editor"), (std::vector<std::string>{"acme"}));
  EXPECT_EQ(vendorParts("io.ab.tool"), (std::vector<std::string>{}));
  // The id is lower-cased first; acme and widgets are the first two parts, and both are long
  // enough and not generic. The rest is never looked at.
  EXPECT_EQ(vendorParts("Acme.Widgets.app.x"), (std::vector<std::string>{"acme", "widgets"}));
  // Both com and github are generic, so no vendor part remains.
  EXPECT_EQ(vendorParts("com.github.foo"), (std::vector<std::string>{}));
  struct {
    const char* key;
    const char* name;
  } names[] = {{"acme", "Acme"},          {"com.ab.x-tool-app", "X-tool"}, {"foo-project", "Foo"},
               {"macPaw", "macPaw"},      {"", ""},                        {"zed-software-inc", "Zed"},
               {"a.b.c-llc", "C"}};
  for (auto& c : names) EXPECT_EQ(guessName(c.key), c.name) << c.key;
  for (const char* ok : {"com.acme.editor", "com.acme.My App_2", "a-b.c-d.e"}) EXPECT_TRUE(isReverseDNS(ok)) << ok;
  for (const char* bad : {"com.acme", "com.ac_me.editor", "..", "com..x", "com.acme.x/y", "Foo"}) {
    EXPECT_FALSE(isReverseDNS(bad)) << bad;
  }
  // com.github.clipboard is skipped because the prefix "com.github.cli" has no trailing dot.
  for (const char* skip : {"com.apple.safari", "com.github.cli", "com.github.clipboard", "group.x.y"}) {
    EXPECT_TRUE(isSkippedID(skip)) << skip;
  }
  EXPECT_FALSE(isSkippedID("com.github.other"));
}

// The fake mdfind prints a canned answer that includes a (null) identifier and a mixed-case one;
// the fake launchctl appends its arguments and whether the gone agent's plist still exists at the
// moment it is called.
class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(roots_.ok());
    lib_ = roots_.home() + "/Library";
    answer_ = roots_.tree().File("mdfind.out",
                                 "kMDItemCFBundleIdentifier = com.installed.tool\n"
                                 "kMDItemCFBundleIdentifier = (null)\n"
                                 "/Applications/X.app kMDItemCFBundleIdentifier = Com.Vendorco.Main\n");
    Tool("/usr/bin/mdfind", "mdfind", "cat '" + answer_ + "'\n");
    launchLog_ = roots_.tree().Path("launchctl.log");
    Tool("/bin/launchctl", "launchctl", "echo \"$* plist=$(test -e '" + lib_ +
                                            "/LaunchAgents/com.gone.agent.plist' && echo yes || echo no)\" >> '" +
                                            launchLog_ + "'\n");
  }
  void TearDown() override { cmdrun::ResetToolPaths(); }

  // Writes an executable shell script under tools and points cmdrun at it for the given tool path.
  void Tool(const std::string& name, const std::string& file, const std::string& body) {
    std::string p = roots_.tree().File("tools/" + file, "#!/bin/sh\n" + body, 0755);
    cmdrun::SetToolPath(name, p);
  }
  // The 31-day default puts the file just past the 30-day limit.
  std::string Old(const std::string& rel, int days = 31, const std::string& data = "x") {
    std::string p = roots_.tree().File("home/Library/" + rel, data);
    EXPECT_TRUE(Age(p, days));
    return p;
  }
  // No apps, running programs or skip paths; on failure the test is marked failed and an empty
  // list is returned.
  std::vector<Leftover> Scan() {
    auto l = ScanLeftovers({}, {}, {}, {});
    EXPECT_TRUE(l);
    return l.value_or(std::vector<Leftover>{});
  }
  const Leftover* Group(const std::vector<Leftover>& v, const std::string& id) {
    for (const Leftover& l : v) {
      if (l.ID == id) return &l;
    }
    return nullptr;
  }

  devclean::testing::FakeRoots roots_;
  std::string lib_, answer_, launchLog_;
};

TEST_F(Leftovers, FindsWhatUninstalledAppsLeftAndNothingElse) {
  std::string prefs = Old("Preferences/com.acme.editor.plist", 31, "prefs");
  Old("Preferences/com.fresh.thing.plist", 10);
  Old("Preferences/com.installed.tool.plist");
  // Com.Vendorco.Main from the fake mdfind is lower-cased, so vendorco counts as an installed
  // vendor.
  Old("Preferences/com.vendorco.helper.plist");        // its vendor has an app installed
  Old("Preferences/com.apple.finder.plist");           // the system's own
  Old("Caches/Foo");                                   // no reverse-DNS shape
  std::string tool = Old("Application Support/com.ab.x-tool-app/data", 40, std::string(3000, 'd'));
  // Writing data refreshed its folder's mtime, so the folder has to be aged as well, since newest
  // looks at both.
  ASSERT_TRUE(Age(lib_ + "/Application Support/com.ab.x-tool-app", 40));
  std::string cookies = Old("HTTPStorages/com.foo.bar.binarycookies", 31, "cookie");
  Old("Caches/com.foo.bar.plist");                      // a plist where no suffix is asked
  std::string real = roots_.tree().Dir("elsewhere/com.link.thing");
  wt::Link(lib_ + "/Caches/com.link.thing", real);
  ASSERT_TRUE(testing::MakeBundles({}));

  auto groups = Scan();
  std::vector<std::string> ids;
  for (const Leftover& g : groups) ids.push_back(g.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"acme", "com.ab.x-tool-app", "foo"}));

  const Leftover* acme = Group(groups, "acme");
  ASSERT_NE(acme, nullptr);
  EXPECT_EQ(acme->Name, "Acme");
  EXPECT_EQ(acme->Bundles, (std::vector<std::string>{"com.acme.editor"}));
  ASSERT_EQ(acme->Items.size(), 1u);
  // The item's Bytes is the file's allocated blocks, not its 5-byte length.
  EXPECT_EQ(acme->Items[0], (LeftoverItem{prefs, "settings", Taken(prefs)}));

  const Leftover* xt = Group(groups, "com.ab.x-tool-app");
  ASSERT_NE(xt, nullptr);
  EXPECT_EQ(xt->Name, "X-tool");
  EXPECT_EQ(xt->Items[0].Kind, "support");

  // Listed once, by the place that knows the suffix.
  const Leftover* foo = Group(groups, "foo");
  ASSERT_NE(foo, nullptr);
  EXPECT_EQ(foo->Bundles, (std::vector<std::string>{"com.foo.bar"}));
  // The cookie file is listed once, in web, with no second item from the first HTTPStorages place.
  EXPECT_EQ(foo->Items, (std::vector<LeftoverItem>{{cookies, "web", Taken(cookies)}}));
  for (size_t i = 1; i < groups.size(); ++i) EXPECT_GE(groups[i - 1].Bytes, groups[i].Bytes);
}

TEST_F(Leftovers, AFailedOrDoubtfulAnswerOffersNothing) {
  Old("Preferences/com.acme.editor.plist");
  // With the working mdfind, the one stale plist is offered.
  ASSERT_EQ(Scan().size(), 1u);

  Tool("/usr/bin/mdfind", "mdfind-fails", "echo 'Spotlight is off' >&2; exit 1\n");
  EXPECT_TRUE(Scan().empty());

  // A line past 1 MiB cuts the answer short; what is missing would pass
  // for uninstalled.
  wt::File(answer_, "kMDItemCFBundleIdentifier = " + std::string((1 << 20) + 10, 'a') +
                        "\nkMDItemCFBundleIdentifier = com.acme.editor\n");
  Tool("/usr/bin/mdfind", "mdfind", "cat '" + answer_ + "'\n");
  EXPECT_TRUE(Scan().empty());

  // Where no mdfind exists the Applications folders answer, and they must
  // be readable.
  cmdrun::SetToolPath("/usr/bin/mdfind", roots_.tree().Path("no-mdfind"));
  // With no mdfind, the Applications folders do not exist yet, so the answer is incomplete and
  // nothing is offered.
  EXPECT_TRUE(Scan().empty());
  ASSERT_TRUE(testing::MakeBundles({{.path = roots_.root() + "/Applications/Other.app", .id = "org.other.app"}}));
  // Once the folder exists with an unrelated app, the answer counts as complete and the acme plist
  // is offered again; installing Editor with its identifier then removes the offer.
  EXPECT_EQ(Scan().size(), 1u);
  ASSERT_TRUE(testing::MakeBundles({{.path = roots_.root() + "/Applications/Editor.app", .id = "com.acme.editor"}}));
  EXPECT_TRUE(Scan().empty());
}

TEST_F(Leftovers, AgentsWithAMissingProgramAreBootedOutBeforeDeletion) {
  ASSERT_TRUE(plist::testing::WritePlists({
      {lib_ + "/LaunchAgents/com.gone.agent.plist", plist::testing::Format::kXml,
       "{'Label': 'com.gone.agent', 'ProgramArguments': ['/nonexistent/gone/agent', '-x']}"},
      {lib_ + "/LaunchAgents/com.here.agent.plist", plist::testing::Format::kBinary,
       "{'Label': 'com.here.agent', 'Program': '/bin/sh'}"},
      {lib_ + "/LaunchAgents/com.rel.agent.plist", plist::testing::Format::kXml,
       "{'Label': 'com.rel.agent', 'Program': 'agent'}"},
  }));
  for (const char* n : {"com.gone.agent", "com.here.agent", "com.rel.agent"}) {
    ASSERT_TRUE(Age(lib_ + "/LaunchAgents/" + n + ".plist", 60));
  }
  auto groups = Scan();
  ASSERT_EQ(groups.size(), 1u);
  // com is generic, so the group is keyed by gone.
  EXPECT_EQ(groups[0].ID, "gone");
  EXPECT_EQ(groups[0].Items[0].Kind, "agent");

  auto progress = devclean::NewProgress();
  auto r = RemoveLeftovers(groups, {"gone"}, progress->Start("apps", "t"));
  EXPECT_EQ(r.removed, (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(r.errs.empty());
  EXPECT_EQ(r.freed, groups[0].Bytes);
  // plist=yes shows launchctl was asked to boot the agent out of the user's gui domain while its
  // plist still existed, before the file was deleted.
  EXPECT_EQ(*base::ReadFile(launchLog_),
            "bootout gui/" + std::to_string(::getuid()) + "/com.gone.agent plist=yes\n");
  EXPECT_FALSE(wt::Exists(lib_ + "/LaunchAgents/com.gone.agent.plist"));
}

// The acme group holds two items (the preferences file and the support folder) and the other two
// groups hold one each.
TEST_F(Leftovers, RemovalChecksEachItemAgainAndReportsPartialGroups) {
  std::string prefs = Old("Preferences/com.acme.editor.plist", 31, "prefs");
  std::string stuckDir = lib_ + "/Application Support/com.acme.editor";
  Old("Application Support/com.acme.editor/stuck", 31, "s");
  ASSERT_TRUE(Age(stuckDir, 31));
  std::string touched = Old("Preferences/com.other.tool.plist", 31, "o");
  std::string later = Old("Logs/com.later.app", 31, "l");
  auto groups = Scan();
  ASSERT_EQ(groups.size(), 3u);
  const int64_t prefsBytes = Taken(prefs);

  // After the scan: one item is used again, one app is installed again.
  ASSERT_TRUE(Age(touched, 0));
  wt::File(answer_, "kMDItemCFBundleIdentifier = com.later.app\n");
  // Chattr may not work on every test system, so the check below takes both outcomes.
  bool immutable = testing::Chattr("+i", stuckDir + "/stuck");

  // "unknown" names no group and adds no error: the errors below count only the acme, other and
  // later items.
  auto r = RemoveLeftovers(groups, {"acme", "other", "later", "unknown"}, devclean::Job());
  if (immutable) testing::Chattr("-i", stuckDir + "/stuck");
  EXPECT_TRUE(wt::Exists(touched));
  EXPECT_TRUE(wt::Exists(later));
  EXPECT_FALSE(wt::Exists(prefs));
  // In the list's order: largest group first, then by id.
  std::vector<std::string> want = {"com.later.app: its app is installed, kept",
                                   "com.other.tool.plist: used since the scan, kept"};
  if (immutable) {
    // The group lost one item of two: not removed, its other item counted.
    EXPECT_TRUE(r.removed.empty());
    // Only the preferences file's blocks are freed, and acme is left out of removed because one of
    // its items remained.
    EXPECT_EQ(r.freed, prefsBytes);
    ASSERT_EQ(r.errs.size(), 3u);
    EXPECT_TRUE(r.errs[0].starts_with("com.acme.editor: ")) << r.errs[0];
    r.errs.erase(r.errs.begin());
  } else {
    EXPECT_EQ(r.removed, (std::vector<std::string>{"acme"}));
  }
  EXPECT_EQ(r.errs, want);
}

}  // namespace
}  // namespace halvora::appclean
