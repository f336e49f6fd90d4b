// The catalogue on a fake Mac: what each category lists and leaves alone,
// the age and size limits at their edges, the records' JSON, the snapshots
// from a fake tmutil, the permission states as an unprivileged user, and the
// places a link or a mount would lead out of.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "plist/testing/fixture.h"
#include "sysclean/catalogue.h"
#include "sysclean/testing/fake_machine.h"
#include "walk/testing/child.h"

namespace halvora::sysclean {
namespace {

using testing::Allocated;
using testing::FakeMachine;
using testing::Find;
using testing::kDay;
using testing::kHour;
using testing::SetTime;
namespace wt = walk::testing;

// Names are gathered into a set so order is ignored; a missing category gives an empty set.
std::set<std::string> Names(const Category* c) {
  std::set<std::string> n;
  if (c)
    for (const Item& it : c->Items) n.insert(it.Name);
  return n;
}

class ScanTest : public ::testing::Test {
 protected:
  // Each test needs the fake machine built; a failure there ends the test before its body runs.
  void SetUp() override { ASSERT_TRUE(m_.ok()); }
  FakeMachine m_;
};

TEST_F(ScanTest, EachCategoryListsWhatItOwnsAndLeavesTheRest) {
  const int64_t now = m_.now();
  // Logs: the crash folders belong to crash_reports, a link is never listed.
  m_.HomeFile("Library/Logs/app.log", 5000);
  m_.HomeFile("Library/Logs/Sub/inner.log", 5000);
  m_.HomeFile("Library/Logs/DiagnosticReports/a.ips", 100);
  m_.HomeFile("Library/Logs/CrashReporter/b.crash", 100);
  // This link inside Logs leads to /, and it must not show up among the user_logs items.
  m_.tree().Link("home/Library/Logs/escape", "/");
  // Temporary files around the 72 hour edge, and what is never junk.
  auto old = [&](const std::string& p, int64_t age) { SetTime(p, now - age); };
  // At exactly 72 hours the file is kept, while one second older it is listed, so the rule is
  // strictly older than.
  old(wt::Sized(m_.tmp() + "/exactly-72h", 10), 72 * kHour);
  old(wt::Sized(m_.tmp() + "/older-than-72h", 10), 72 * kHour + 1);
  // The com.apple prefix, TemporaryItems and the fifo are expected nowhere in temp, whatever their
  // age.
  old(wt::Sized(m_.tmp() + "/com.apple.thing", 10), 30 * kDay);
  old(wt::Dir(m_.tmp() + "/TemporaryItems"), 30 * kDay);
  ASSERT_EQ(::mkfifo((m_.tmp() + "/pipe").c_str(), 0600), 0);
  old(m_.tmp() + "/pipe", 30 * kDay);
  // A folder whose own time is old but which a program still writes in.
  old(wt::Sized(m_.tmp() + "/live/fresh", 10), kHour);
  old(m_.tmp() + "/live", 30 * kDay);
  old(wt::Sized(m_.tmp() + "/dead/stale", 10), 30 * kDay);
  old(m_.tmp() + "/dead", 30 * kDay);
  // Caches: the 256 KiB floor, the vendor prefixes, the developer's caches.
  m_.HomeFile("Library/Caches/com.vendor.big/blob", 300000);
  m_.HomeFile("Library/Caches/com.vendor.small/blob", 1000);
  m_.HomeFile("Library/Caches/com.apple.Safari/blob", 300000);
  m_.HomeFile("Library/Caches/com.halvora.daemon/blob", 300000);
  m_.HomeFile("Library/Caches/CloudKit/blob", 300000);
  m_.HomeFile("Library/Caches/devtool/blob", 300000);
  skipCaches = [h = m_.home()] { return std::set<std::string>{h + "/Library/Caches/devtool"}; };
  // Installers around the 7 day edge; the extension decides, in any case.
  old(m_.HomeFile("Downloads/Setup.PKG"), 8 * kDay);
  old(m_.HomeFile("Downloads/notes.pkg.txt"), 8 * kDay);
  old(m_.HomeFile("Downloads/exactly-7d.dmg"), 7 * kDay);
  old(m_.HomeFile("Downloads/older.dmg"), 7 * kDay + 1);
  old(wt::Dir(m_.home() + "/Downloads/Tool.xip"), 30 * kDay);
  // Device updates, in any case of extension.
  m_.HomeFile("Library/iTunes/iPhone Software Updates/iPhone15.IPSW");
  m_.HomeFile("Library/iTunes/iPad Software Updates/readme.txt");
  // System places under the fake root.
  m_.RootFile("Library/Caches/com.vendor.shared/blob", 70000);
  m_.RootFile("Library/Caches/com.vendor.tiny/blob", 100);
  m_.RootFile("Library/Caches/com.apple.shared/blob", 70000);
  m_.RootFile("Library/Logs/install.log");
  // system.log.0.gz is listed, while wifi.log is not, and neither is old.bz2, which is a folder.
  m_.RootFile("private/var/log/system.log.0.gz");
  m_.RootFile("private/var/log/wifi.log");
  wt::Dir(m_.root() + "/private/var/log/old.bz2");
  // An empty Trash leaves its category out.
  wt::Dir(m_.home() + "/.Trash");
  m_.HomeFile(".Trash/.DS_Store");

  auto r = Scan(base::Context::Background());
  struct Want {
    const char* id;
    std::set<std::string> names;
  };
  const std::vector<Want> want = {
      {"user_logs", {"app.log", "Sub"}},
      {"crash_reports", {"a.ips", "b.crash"}},
      {"temp", {"older-than-72h", "dead"}},
      {"caches", {"com.vendor.big"}},
      {"trash", {}},
      {"installers", {"Setup.PKG", "older.dmg", "Tool.xip"}},
      {"ios_updates", {"iPhone15.IPSW"}},
      {"system_caches", {"com.vendor.shared"}},
      {"system_logs", {"install.log", "system.log.0.gz"}},
      {"tm_snapshots", {}},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.id);
    const Category* c = Find(*r, w.id);
    EXPECT_EQ(Names(c), w.names);
    // An empty expected set also means the category is absent, since ScanWith drops categories
    // with no items and no note.
    if (w.names.empty()) { EXPECT_EQ(c, nullptr); }
  }
  // Sizes are allocated bytes, folders as whole trees.
  const Category* logs = Find(*r, "user_logs");
  ASSERT_NE(logs, nullptr);
  // Sizes are allocated bytes, not file lengths, and the folder Sub counts its whole tree.
  int64_t wantLogs = Allocated(m_.home() + "/Library/Logs/app.log") + Allocated(m_.home() + "/Library/Logs/Sub");
  EXPECT_EQ(logs->Bytes, wantLogs);
  int64_t total = 0;
  for (const Category& c : r->Categories) total += c.Bytes > 0 ? c.Bytes : 0;
  // Total must equal the sum of the positive category sizes only.
  EXPECT_EQ(r->Total, total);
  EXPECT_EQ(r->ScannedAt, now);
  // Mail is asked for before anything is looked at.
  const Category* mail = Find(*r, "mail");
  ASSERT_NE(mail, nullptr);
  // Mail is present with nothing found because its note keeps it in the result, and ask leaves it
  // unselected.
  EXPECT_EQ(mail->Permission, "ask");
  EXPECT_FALSE(mail->Selected);
  EXPECT_EQ(mail->Note, "Allow access to find attachments Mail saved when you opened or previewed them.");
  // Catalogue order.
  std::vector<std::string> order;
  for (const Category& c : r->Categories) order.push_back(c.ID);
  // Absent categories leave no gap; those present keep the catalogue's order.
  EXPECT_EQ(order, (std::vector<std::string>{"user_logs", "crash_reports", "temp", "caches", "installers", "mail",
                                             "ios_updates", "system_caches", "system_logs"}));
}

TEST_F(ScanTest, SmallItemsAreDroppedBelowTheFloor) {
  // These values sit at the edges of both floors: 262143 is one under 262144 and 65535 one under
  // 65536. Items at or above the floor are kept, in input order.
  std::vector<Item> items = {{"/a", "a", 262143}, {"/b", "b", 262144}, {"/c", "c", 65535}, {"/d", "d", 1 << 20}};
  auto names = [](const std::vector<Item>& v) {
    std::vector<std::string> n;
    for (const Item& it : v) n.push_back(it.Name);
    return n;
  };
  EXPECT_EQ(names(dropSmall(items, 262144)), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(names(dropSmall(items, 65536)), (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(ScanTest, ManyLogsCountAndWeighAllButListTheLargest300) {
  int64_t want = 0;
  std::multiset<int64_t> sizes;
  // Sizes run from 100 to 17550 bytes in steps of 50. Allocated sizes repeat, so a multiset keeps
  // every one.
  for (int i = 0; i < 350; ++i) {
    std::string p = m_.HomeFile("Library/Logs/log" + std::to_string(i), static_cast<size_t>(100 + i * 50));
    int64_t a = Allocated(p);
    want += a;
    sizes.insert(a);
  }
  auto r = Scan(base::Context::Background());
  const Category* logs = Find(*r, "user_logs");
  ASSERT_NE(logs, nullptr);
  EXPECT_EQ(logs->Count, 350);
  EXPECT_EQ(logs->Bytes, want);
  ASSERT_EQ(logs->Items.size(), 300u);
  // The 300 listed are the largest: none left out is larger than the smallest listed.
  auto it = sizes.rbegin();
  std::advance(it, 299);
  EXPECT_EQ(logs->Items.back().Bytes, *it);
  for (size_t i = 1; i < logs->Items.size(); ++i) EXPECT_GE(logs->Items[i - 1].Bytes, logs->Items[i].Bytes);
}

TEST_F(ScanTest, RecordsWriteTheirKeysInOrderAndListsNeverNull) {
  Result empty;
  // An empty Result still writes categories as [] and every number as 0.
  EXPECT_EQ(nlohmann::ordered_json(empty).dump(), R"({"categories":[],"total":0,"scanned_at":0,"duration_ms":0})");
  Category c;
  c.ID = "mail";
  c.Title = "Mail attachments";
  c.Description = "d";
  c.Kind = "safe";
  c.Permission = "ask";
  EXPECT_EQ(nlohmann::ordered_json(c).dump(),
            R"({"id":"mail","title":"Mail attachments","description":"d","kind":"safe","selected":false,)"
            R"("auto":false,"bytes":0,"count":0,"items":[],"permission":"ask"})");
  Item it{"/x/y", "y", 4096, 17, ""};
  EXPECT_EQ(nlohmann::ordered_json(it).dump(), R"({"path":"/x/y","name":"y","bytes":4096,"modified":17})");
  it.Detail = "Phone";
  EXPECT_EQ(nlohmann::ordered_json(it)["detail"], "Phone");
  // An empty Report writes both lists as [] and the message for zero bytes.
  EXPECT_EQ(nlohmann::ordered_json(Report{}).dump(), R"({"freed_bytes":0,"pending_bytes":0,"message":"0 B freed","removed":0,"cleaned":[],"errors":[]})");
}

TEST_F(ScanTest, SnapshotsComeFromTmutilWithLocalDates) {
  // The fake tmutil exits 3 unless it is called with listlocalsnapshots /. It prints a header, a
  // line padded with spaces, and a line whose fields are out of range.
  m_.FakeTmutil(
      "[ \"$1 $2\" = \"listlocalsnapshots /\" ] || exit 3\n"
      "echo 'Snapshots for disk /:'\n"
      "echo 'com.apple.TimeMachine.2024-05-03-101530.local'\n"
      "echo '  com.apple.TimeMachine.2024-05-04-000001.local  '\n"
      "echo 'com.apple.TimeMachine.2024-13-40-999999.local'");
  const char* saved = std::getenv("TZ");
  std::string savedTz = saved ? saved : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  auto r = Scan(base::Context::Background());
  if (saved) ::setenv("TZ", savedTz.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();

  const Category* c = Find(*r, "tm_snapshots");
  ASSERT_NE(c, nullptr);
  // Bytes of -1 mark the category as unmeasured, so it adds nothing to Total, yet Count still
  // covers all three lines.
  EXPECT_EQ(c->Bytes, -1);
  EXPECT_EQ(c->Count, 3);
  EXPECT_EQ(c->Note, "Size isn’t reported by macOS; deleting frees the purgeable space they hold.");
  EXPECT_EQ(r->Total, 0);
  std::map<std::string, Item> byPath;
  for (const Item& it : c->Items) byPath[it.Path] = it;
  ASSERT_TRUE(byPath.contains("tmsnapshot:2024-05-03-101530"));
  // 10:15:30 in New York in May (EDT, UTC-4) is 14:15:30 UTC.
  EXPECT_EQ(byPath["tmsnapshot:2024-05-03-101530"].Modified, 1714745730);
  EXPECT_EQ(byPath["tmsnapshot:2024-05-03-101530"].Name, "com.apple.TimeMachine.2024-05-03-101530.local");
  // The padded line still matched the prefix because each line is trimmed first.
  EXPECT_EQ(byPath["tmsnapshot:2024-05-04-000001"].Modified, 1714795201);
  // The out-of-range line keeps its item but with time 0.
  EXPECT_EQ(byPath["tmsnapshot:2024-13-40-999999"].Modified, 0);
}

TEST_F(ScanTest, BackupsAndMailCarryTheirDetails) {
  std::string backups = m_.home() + "/Library/Application Support/MobileSync/Backup";
  // 0001 stores a padded device name as XML, so its detail is that name trimmed. 0002, stored as
  // binary, has only a product type, so its detail is empty. The stray file is not listed.
  ASSERT_TRUE(plist::testing::WritePlists(
      {{backups + "/0001/Info.plist", plist::testing::Format::kXml,
        "{'Device Name': ' Ana phone ', 'Last Backup Date': datetime.datetime(2024, 1, 2)}"},
       {backups + "/0002/Info.plist", plist::testing::Format::kBinary, "{'Product Type': 'iPad8,1'}"}}));
  m_.HomeFile("Library/Application Support/MobileSync/Backup/stray-file");
  std::string downloads = m_.home() + "/Library/Containers/com.apple.mail/Data/Library/Mail Downloads";
  // msg1 is a folder of attachments, and its detail names its first three files, leaving out
  // .DS_Store. single.doc lies directly in the other Mail place and names itself.
  for (const char* f : {"d.pdf", "a.pdf", ".DS_Store", "sub/b.png", "c.txt"}) wt::File(downloads + "/msg1/" + f);
  wt::File(m_.home() + "/Library/Mail Downloads/single.doc");
  // With Mail allowed, the category carries no permission state and stays selected.
  MailAllowed = [] { return true; };

  auto r = Scan(base::Context::Background());
  const Category* b = Find(*r, "ios_backups");
  ASSERT_NE(b, nullptr);
  std::map<std::string, std::string> details;
  for (const Item& it : b->Items) details[it.Name] = it.Detail;
  EXPECT_EQ(details, (std::map<std::string, std::string>{{"0001", "Ana phone"}, {"0002", ""}}));
  const Category* mail = Find(*r, "mail");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->Permission, "");
  EXPECT_TRUE(mail->Selected);
  details.clear();
  for (const Item& it : mail->Items) details[it.Name] = it.Detail;
  EXPECT_EQ(details, (std::map<std::string, std::string>{{"msg1", "a.pdf, c.txt, d.pdf"}, {"single.doc", "single.doc"}}));
  EXPECT_TRUE(ProbeMail());
}

// Root reads everything, so the refusals are staged as nobody, after
// proving that nobody really is refused.
TEST_F(ScanTest, RefusedFoldersBecomePermissionStates) {
  // Root reads past any mode, so the test needs root only to drop it in a child.
  if (::geteuid() != 0) GTEST_SKIP() << "the refusals are staged by dropping root";
  // The root and home are opened to 0755 so nobody can reach the 0700 folders and be refused only
  // there.
  for (const std::string& d : {m_.tree().root(), m_.home()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  wt::Dir(m_.home() + "/Library", 0755);
  wt::Dir(m_.home() + "/Library/Containers/com.apple.mail/Data/Library/Mail Downloads", 0700);
  wt::Dir(m_.home() + "/Library/Application Support/MobileSync/Backup", 0700);
  wt::Dir(m_.home() + "/.Trash", 0700);
  m_.HomeFile(".Trash/thrown-away");
  // The scans run in a child that drops to nobody, and their results return as key=JSON lines to
  // the parent.
  std::string out = wt::RunInChild([&]() -> std::string {
    if (auto e = wt::DropPrivileges(); !e.empty()) return e;
    // If nobody can still read the Trash, the refusals below would prove nothing, so the child
    // reports that instead.
    if (::access((m_.home() + "/.Trash").c_str(), R_OK) == 0) return "not refused";
    std::string s;
    // The same refused folders are scanned twice: with Mail not allowed the state is ask, and with
    // it allowed the refused folder gives denied.
    MailAllowed = [] { return false; };
    auto locked = Scan(base::Context::Background());
    MailAllowed = [] { return true; };
    auto denied = Scan(base::Context::Background());
    s += "probe=" + std::string(ProbeMail() ? "yes" : "no") + "\n";
    s += "locked=" + nlohmann::ordered_json(*locked).dump() + "\n";
    s += "denied=" + nlohmann::ordered_json(*denied).dump() + "\n";
    return s;
  });
  // ProbeMail must report the 0700 Mail folder as unreadable to nobody.
  ASSERT_TRUE(out.starts_with("probe=no\n")) << out;
  auto line = [&](const std::string& key) {
    size_t at = out.find(key + "=");
    size_t end = out.find('\n', at);
    // The JSON between key= and the next newline is parsed.
    return nlohmann::json::parse(out.substr(at + key.size() + 1, end - at - key.size() - 1));
  };
  auto cat = [](const nlohmann::json& r, const std::string& id) {
    for (const auto& c : r["categories"])
      if (c["id"] == id) return c;
    return nlohmann::json();
  };
  nlohmann::json locked = line("locked"), denied = line("denied");
  nlohmann::json trash = cat(locked, "trash");
  // A refused Trash gives bytes -1, no items and a note, and adds nothing to total.
  EXPECT_EQ(trash["bytes"], -1);
  EXPECT_EQ(trash["count"], 0);
  EXPECT_EQ(trash["items"], nlohmann::json::array());
  EXPECT_EQ(trash["note"], "Can’t be measured without Full Disk Access. Cleaning empties it through Finder.");
  EXPECT_EQ(cat(locked, "mail")["permission"], "ask");
  nlohmann::json mail = cat(denied, "mail");
  EXPECT_EQ(mail["permission"], "denied");
  EXPECT_EQ(mail["selected"], false);
  EXPECT_EQ(mail["note"], "macOS didn’t allow access. Turn on Halvora under Full Disk Access, then rescan.");
  nlohmann::json backups = cat(denied, "ios_backups");
  // A refusal with none of the known error states gets only the permission note and no permission
  // key.
  EXPECT_EQ(backups["note"], "Needs Full Disk Access to look inside (System Settings › Privacy & Security).");
  EXPECT_EQ(backups.contains("permission"), false);
  EXPECT_EQ(locked["total"], 0);
}

// A temporary folder named as the home, a link to it or a folder above it
// is no temporary folder: listing it would offer the user's own folders.
// TMPDIR is refused so, and a category handed such a folder lists nothing.
TEST_F(ScanTest, TheHomeOrAFolderAboveItIsNeverTemporary) {
  const int64_t now = m_.now();
  // Old folders with files sit in the home; if the home were taken as the temp folder, they would
  // be listed.
  for (const std::string folder : {"Documents", ".ssh", "Pictures"}) {
    SetTime(m_.HomeFile(folder + "/kept", 5000), now - 30 * kDay);
    SetTime(m_.home() + "/" + folder, now - 30 * kDay);
  }
  const std::string link = m_.tree().Link("links/home", m_.home());
  const std::string above = m_.home().substr(0, m_.home().rfind('/'));
  const std::string linkAbove = m_.tree().Link("links/above", above);
  const char* saved = std::getenv("TMPDIR");
  const std::string savedTmp = saved ? saved : "";
  const auto savedDir = tempDir;
  // Each of these names the home or a folder above it: the home, the home with a slash, a link to
  // it, its parent, a link to the parent, and /. defaultTempDir must refuse each, and temp must
  // list nothing when handed one directly.
  for (const std::string& named : {m_.home(), m_.home() + "/", link, above, linkAbove, std::string("/")}) {
    SCOPED_TRACE(named);
    ::setenv("TMPDIR", named.c_str(), 1);
    EXPECT_EQ(defaultTempDir(), "");
    tempDir = [named] { return named; };
    auto r = Scan(base::Context::Background());
    ASSERT_TRUE(r);
    EXPECT_TRUE(Names(Find(*r, "temp")).empty());
  }
  // A folder of the user's inside the home stays one.
  const std::string own = m_.tree().Dir("home/tmp", 0700);
  ::setenv("TMPDIR", own.c_str(), 1);
  // defaultTempDir returns the resolved path, so the expectation is resolved with realpath as
  // well.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(own.c_str(), real), nullptr);
  EXPECT_EQ(defaultTempDir(), std::string(real));
  // The hook and the variable are restored so later tests see the real temp folder.
  tempDir = savedDir;
  if (saved) ::setenv("TMPDIR", savedTmp.c_str(), 1); else ::unsetenv("TMPDIR");
}

// A category's folder that is itself a link, or a path through one, leads
// nowhere; so does a temporary folder that is not the user's own.
TEST_F(ScanTest, LinksAndForeignFoldersLeadNowhere) {
  std::string outside = m_.tree().Dir("outside");
  wt::Sized(outside + "/victim.log", 5000);
  wt::Sized(outside + "/Caches/big/blob", 300000);
  // Logs is made a link to /, and Caches and iTunes are made links to a folder outside. Each place
  // is reachable only through a link, so all three categories are absent.
  m_.tree().Link("home/Library/Logs", "/");
  m_.tree().Link("home/Library/Caches", outside + "/Caches");
  m_.tree().Link("home/Library/iTunes", outside);
  auto r = Scan(base::Context::Background());
  for (const char* id : {"user_logs", "caches", "ios_updates"}) EXPECT_EQ(Find(*r, id), nullptr) << id;

  // TMPDIR is resolved first, and must be the user's own, writable by no one else.
  struct Case {
    const char* name;
    mode_t mode;
    bool usable;
  };
  // Each folder is reached through a link set in TMPDIR. 0700 and 0755 pass, while 01777 and 0770
  // fail the group and other write check.
  const std::vector<Case> cases = {{"own-0700", 0700, true}, {"own-0755", 0755, true}, {"shared-1777", 01777, false},
                                   {"group-0770", 0770, false}};
  const char* saved = std::getenv("TMPDIR");
  std::string savedTmp = saved ? saved : "";
  for (const Case& c : cases) {
    std::string dir = m_.tree().Dir(std::string("tmpdirs/") + c.name, c.mode);
    std::string link = m_.tree().Link(std::string("tmplinks/") + c.name, dir);
    ::setenv("TMPDIR", link.c_str(), 1);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir.c_str(), real), nullptr);
    EXPECT_EQ(defaultTempDir(), c.usable ? std::string(real) : "") << c.name;
  }
  std::string foreign = m_.tree().Dir("tmpdirs/foreign", 0700);
  // Owned by nobody, this folder fails the owner check even at 0700.
  ASSERT_EQ(::chown(foreign.c_str(), wt::kNobody, wt::kNobody), 0);
  ::setenv("TMPDIR", foreign.c_str(), 1);
  EXPECT_EQ(defaultTempDir(), "");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(defaultTempDir(), "");
  if (saved) ::setenv("TMPDIR", savedTmp.c_str(), 1); else ::unsetenv("TMPDIR");

  // Entries of other users in the temporary folder are not the user's junk.
  std::string theirs = wt::Sized(m_.tmp() + "/theirs", 10);
  // Both entries are old, but only the one owned by the running user is expected in temp.
  ASSERT_EQ(::chown(theirs.c_str(), wt::kNobody, wt::kNobody), 0);
  SetTime(theirs, m_.now() - 30 * kDay);
  SetTime(wt::Sized(m_.tmp() + "/mine", 10), m_.now() - 30 * kDay);
  EXPECT_EQ(Names(Find(*Scan(base::Context::Background()), "temp")), (std::set<std::string>{"mine"}));
}

TEST_F(ScanTest, AnEmptyHomeFindsNothingAndNeverReadsARelativePath) {
  // The home is empty, the temp folder is empty and the system root is relative. HomePlace and
  // SystemPlace then return empty places, and OpenPlace opens nothing for them.
  home = [] { return std::string(); };
  tempDir = [] { return std::string(); };
  devclean::systemRoot = [] { return std::string("relative/root"); };
  auto r = Scan(base::Context::Background());
  // home goes back to its default hook before the assertions, so a failure below cannot leave it
  // empty.
  home = [] { return devclean::cacheHome ? devclean::cacheHome() : std::string(); };
  std::vector<std::string> ids;
  for (const Category& c : r->Categories) ids.push_back(c.ID);
  // Only the permission request remains, with nothing found.
  EXPECT_EQ(ids, (std::vector<std::string>{"mail"}));
  EXPECT_EQ(r->Total, 0);
}

// A file system mounted inside a category's folder (a tmpfs here, the
// unified drive in life) is neither listed nor counted.
TEST_F(ScanTest, MountsInsideACategoryFolderAreNeverListed) {
  // Mounting a tmpfs needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string out = wt::RunInChild([&]() -> std::string {
    // The child enters its own mount namespace so the tmpfs mounts stay out of the rest of the
    // machine. If it cannot, the test is skipped.
    if (auto e = wt::EnterMountNamespace(); !e.empty()) return "skip " + e;
    std::string caches = wt::Dir(m_.home() + "/Library/Caches/mounted");
    std::string tmpMount = wt::Dir(m_.tmp() + "/mounted");
    wt::Sized(m_.home() + "/Library/Caches/plain/blob", 300000);
    wt::Sized(m_.home() + "/Library/Caches/holder/blob", 300000);
    std::string inner = wt::Dir(m_.home() + "/Library/Caches/holder/inner");
    // The folders named mounted, in Caches and in temp, become mount roots and must not be listed.
    // inner is a mount below holder, so holder is listed but its size stops there.
    for (const std::string& at : {caches, tmpMount, inner})
      if (auto e = wt::MountTmpfs(at); !e.empty()) return "skip " + e;
    wt::Sized(caches + "/blob", 300000);
    wt::Sized(tmpMount + "/blob", 1000);
    wt::Sized(inner + "/blob", 300000);
    SetTime(tmpMount, m_.now() - 30 * kDay);
    auto r = Scan(base::Context::Background());
    std::string s;
    for (const char* id : {"caches", "temp"}) {
      const Category* c = Find(*r, id);
      if (!c) continue;
      for (const Item& it : c->Items) s += std::string(id) + ":" + it.Name + "=" + std::to_string(it.Bytes) + " ";
    }
    // holder's expected size is its tree without the mounted inner folder, sent back so the parent
    // can compare it.
    s += "holder-without-mount=" + std::to_string(Allocated(m_.home() + "/Library/Caches/holder") - Allocated(inner));
    return s;
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  // 21 is the length of the holder-without-mount= key, so the rest of the text is the expected
  // size.
  std::string holder = out.substr(out.find("holder-without-mount=") + 21);
  // No item named mounted may appear in caches or temp.
  EXPECT_EQ(out.find("mounted"), std::string::npos) << out;
  EXPECT_NE(out.find("caches:plain="), std::string::npos) << out;
  // The holder's size stops at the mount inside it.
  EXPECT_NE(out.find("caches:holder=" + holder + " "), std::string::npos) << out;
}

}  // namespace
}  // namespace halvora::sysclean
