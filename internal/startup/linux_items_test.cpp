// This platform's startup items on a fake home and system root: XDG
// autostart entries of the user and of the system (one the user overrides),
// systemd user units as a recorded systemctl reports them; switching writes
// only the user's own files or asks systemctl, removal takes only the
// user's own entry.
#include "startup/linux_items.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/files.h"
#include "base/platform_kind.h"
#include "devclean/testing/fake_roots.h"
#include "walk/testing/tree.h"

namespace halvora::startup {
namespace {

namespace wt = walk::testing;

// The entry's main group holds Type, Name, a localized Name[de] and Exec, then any extra lines. An
// action group with its own Hidden=true follows, so tests can tell the entry's Hidden from the
// action's.
std::string Entry(const std::string& name, const std::string& exec, const std::string& more = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=Anders\nExec=" + exec + "\n" + more +
         "\n[Desktop Action new]\nName=New\nHidden=true\n";
}

// SetUp swaps the global home hook, platform kind and tool paths, and TearDown restores them, so
// each test starts from fresh fake roots and leaves no hook changed.
class LinuxItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(roots_.ok());
    savedHome_ = home;
    savedPlatform_ = base::platformKind;
    // Forces the Linux paths whatever the host is.
    base::platformKind = [] { return base::PlatformKind::kLinux; };
    home = [h = roots_.home()] { return h; };
    // launchctl is pointed at a path the test never creates, so the scan cannot reach a real
    // launchctl.
    cmdrun::SetToolPath("/bin/launchctl", roots_.tree().Path("no-launchctl"));
    // This path is never run: the fake runner answers every command through Answer.
    cmdrun::SetToolPath("systemctl", "/usr/bin/systemctl");
    h_ = roots_.home();
    userAuto_ = h_ + "/.config/autostart/";
    sysAuto_ = roots_.root() + "/etc/xdg/autostart/";
    units_ = h_ + "/.config/systemd/user/";
    // Answer keeps its state in units and changes, so switching through systemctl shows up in the
    // next scan.
    runner_ = std::make_shared<cmdrun::FakeRunner>([this](const cmdrun::Command& c) { return Answer(c); });
    deps_.runner = runner_;
  }
  void TearDown() override {
    home = savedHome_;
    base::platformKind = savedPlatform_;
    cmdrun::ResetToolPaths();
  }

  // systemctl as it answers for the units of the test: list-unit-files,
  // show, and the changes, which it records.
  base::Result<cmdrun::Output> Answer(const cmdrun::Command& c) {
    cmdrun::Output o;
    o.exit_code = 0;
    // Anything not shaped like "systemctl --user verb" fails with exit 1, as does any verb Answer
    // does not know.
    if (c.argv.size() < 3 || c.argv[1] != "--user") {
      o.exit_code = 1;
      return o;
    }
    const std::string& verb = c.argv[2];
    if (verb == "list-unit-files") {
      // Three fields per line (name, state, a third column), in name order because units is a map.
      for (const auto& [unit, u] : units) o.out += unit + " " + u.state + " enabled\n";
    } else if (verb == "show") {
      // Skips to "--", then writes one property block per unit named after it, each ended by a
      // blank line as the parser expects.
      size_t i = 3;
      while (i < c.argv.size() && c.argv[i] != "--") ++i;
      for (++i; i < c.argv.size(); ++i) {
        // operator[] gives an unknown name an empty Unit rather than failing.
        const Unit& u = units[c.argv[i]];
        o.out += "Id=" + c.argv[i] + "\nDescription=" + u.description + "\nFragmentPath=" + u.fragment +
                 "\nExecStart={ path=" + u.exec + " ; argv[]=" + u.exec + " --serve ; ignore_errors=no }\n" +
                 "MainPID=" + std::to_string(u.pid) + "\nActiveState=" + (u.pid ? "active" : "inactive") +
                 "\nRestart=" + u.restart + "\n\n";
      }
    } else if (verb == "enable" || verb == "disable") {
      // The last argument is the unit after "--". Its state is updated too, so a later list
      // reports the switch.
      changes.push_back(verb + " " + c.argv.back());
      units[c.argv.back()].state = verb == "enable" ? "enabled" : "disabled";
    } else if (verb == "daemon-reload") {
      changes.push_back(verb);
    } else {
      o.exit_code = 1;
    }
    return o;
  }

  // The pointer points into items and is valid only while that vector lives unchanged; it is null
  // when no label matches.
  const Item* Find(const std::vector<Item>& items, const std::string& label) {
    for (const Item& it : items)
      if (it.label == label) return &it;
    return nullptr;
  }

  // Restart defaults to "no", so UnitWhen gives "At login" unless a test sets it.
  struct Unit {
    std::string state, description, fragment, exec, restart = "no";
    int pid = 0;
  };
  std::map<std::string, Unit> units;
  std::vector<std::string> changes;

  devclean::testing::FakeRoots roots_;
  std::function<std::string()> savedHome_;
  std::function<base::PlatformKind()> savedPlatform_;
  std::shared_ptr<cmdrun::FakeRunner> runner_;
  Deps deps_;
  base::Context ctx_;
  std::string h_, userAuto_, sysAuto_, units_;
};

TEST_F(LinuxItemsTest, AutostartEntriesOfTheUserAndTheSystem) {
  // A quoted program and a %U field code: the quotes go and %U is dropped, leaving /bin/sleep.
  wt::File(userAuto_ + "notes-sync.desktop", Entry("Notes Sync", "\"/bin/sleep\" 300 %U"));
  // The env prefix and its NAME=value are skipped, so the program is /opt/Gone/helper, which the
  // test never creates, hence missing.
  wt::File(userAuto_ + "gone-helper.desktop", Entry("Gone Helper", "env GDK_SCALE=2 /opt/Gone/helper --tray"));
  // The user's file of the system's name switches the system's tracker off; the item stays global.
  wt::File(userAuto_ + "tracker.desktop", Entry("Tracker", "/bin/true", "Hidden=true"));
  wt::File(userAuto_ + "halvora-launchctl.com.halvora.daemon.desktop", Entry("Halvora", "/bin/true"));
  wt::File(userAuto_ + "readme.txt", "not an entry");
  wt::File(sysAuto_ + "tracker.desktop", Entry("Tracker", "/bin/true"));
  wt::File(sysAuto_ + "print-applet.desktop", Entry("Print Queue Applet", "/bin/true"));
  wt::File(sysAuto_ + "old-updater.desktop", Entry("Old Updater", "/usr/lib/old/updater"));
  // The test counts X-GNOME-Autostart-enabled=false as switched off.
  wt::File(sysAuto_ + "gnome-off.desktop", Entry("Off by GNOME", "/bin/true", "X-GNOME-Autostart-enabled=false"));

  auto items = Scan(ctx_, deps_);
  ASSERT_EQ(items.size(), 6u);
  struct Want {
    const char* label;
    const char* name;
    const char* scope;
    bool enabled, missing;
    const char* locked;
  };
  // Only old-updater is locked: it is global and its program is missing; gone-helper is missing
  // too but the user's own.
  for (const Want& w : std::vector<Want>{{"notes-sync", "Notes Sync", "user", true, false, ""},
                                         {"gone-helper", "Gone Helper", "user", true, true, ""},
                                         {"tracker", "Tracker", "global", false, false, ""},
                                         {"print-applet", "Print Queue Applet", "global", true, false, ""},
                                         {"old-updater", "Old Updater", "global", true, true, "Installed for every user"},
                                         {"gnome-off", "Off by GNOME", "global", false, false, ""}}) {
    SCOPED_TRACE(w.label);
    const Item* it = Find(items, w.label);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->name, w.name);
    EXPECT_EQ(it->scope, w.scope);
    EXPECT_EQ(it->enabled, w.enabled);
    EXPECT_EQ(it->missing, w.missing);
    EXPECT_EQ(it->locked, w.locked);
    EXPECT_EQ(it->when, "At login");
    EXPECT_FALSE(it->admin);
  }
  EXPECT_EQ(Find(items, "notes-sync")->program, "/bin/sleep");
  EXPECT_EQ(Find(items, "gone-helper")->program, "/opt/Gone/helper");
  // The system's entry is the item; the user's file only switches it.
  EXPECT_EQ(Find(items, "tracker")->plist, sysAuto_ + "tracker.desktop");
  // Both missing items are expected ahead of the rest, so front() must be one of them.
  EXPECT_TRUE(items.front().missing) << "left-behind items come first";
}

TEST_F(LinuxItemsTest, SwitchingWritesTheUsersOwnFileOnly) {
  wt::File(userAuto_ + "notes-sync.desktop", Entry("Notes Sync", "/bin/sleep 300"));
  // The system's entry says X-GNOME-Autostart-enabled=true; the user's override copy must turn it
  // to false.
  const std::string system = Entry("Print Queue Applet", "/bin/true", "X-GNOME-Autostart-enabled=true");
  wt::File(sysAuto_ + "print-applet.desktop", system);
  // A user's entry that is a link to the app's own file: the link is
  // replaced, the app's file never written.
  const std::string appFile = wt::File(roots_.root() + "/usr/share/applications/clock.desktop", Entry("Clock", "/bin/true"));
  // The user's entry is a link to an app file outside the home.
  wt::Link(userAuto_ + "clock.desktop", appFile);

  ASSERT_TRUE(SetEnabled(ctx_, userAuto_ + "notes-sync.desktop", false, deps_));
  // A system entry has no user file yet, so switching it writes an override copy into the user's
  // folder.
  ASSERT_TRUE(SetEnabled(ctx_, sysAuto_ + "print-applet.desktop", false, deps_));
  // The link is replaced by a new file, and the app's file keeps its text (checked below).
  ASSERT_TRUE(SetEnabled(ctx_, userAuto_ + "clock.desktop", false, deps_));
  auto items = Scan(ctx_, deps_);
  for (const char* l : {"notes-sync", "print-applet", "clock"}) EXPECT_FALSE(Find(items, l)->enabled) << l;
  // The system's file is byte-for-byte unchanged.
  EXPECT_EQ(*base::ReadFile(sysAuto_ + "print-applet.desktop"), system);
  EXPECT_EQ(*base::ReadFile(appFile), Entry("Clock", "/bin/true"));
  const std::string override = *base::ReadFile(userAuto_ + "print-applet.desktop");
  // Hidden=true is expected right after the main group header.
  EXPECT_NE(override.find("[Desktop Entry]\nHidden=true\n"), std::string::npos) << override;
  EXPECT_NE(override.find("X-GNOME-Autostart-enabled=false"), std::string::npos) << override;
  // The action group's own Hidden line is not the entry's.
  EXPECT_NE(override.find("[Desktop Action new]\nName=New\nHidden=true"), std::string::npos) << override;

  // Switching back on keeps the override file and rewrites its switch.
  ASSERT_TRUE(SetEnabled(ctx_, sysAuto_ + "print-applet.desktop", true, deps_));
  ASSERT_TRUE(SetEnabled(ctx_, userAuto_ + "notes-sync.desktop", true, deps_));
  items = Scan(ctx_, deps_);
  EXPECT_TRUE(Find(items, "print-applet")->enabled);
  EXPECT_TRUE(Find(items, "notes-sync")->enabled);
  // Switching on writes an explicit Hidden=false rather than deleting the line.
  EXPECT_NE(base::ReadFile(userAuto_ + "notes-sync.desktop")->find("[Desktop Entry]\nHidden=false\n"), std::string::npos);
}

TEST_F(LinuxItemsTest, RemoveTakesOnlyTheUsersOwnLeftBehindEntry) {
  wt::File(userAuto_ + "gone-helper.desktop", Entry("Gone Helper", "/opt/Gone/helper"));
  wt::File(userAuto_ + "notes-sync.desktop", Entry("Notes Sync", "/bin/sleep 300"));
  wt::File(sysAuto_ + "old-updater.desktop", Entry("Old Updater", "/usr/lib/old/updater"));

  // notes-sync's program exists, so it is not missing and removal is refused.
  EXPECT_FALSE(Remove(ctx_, userAuto_ + "notes-sync.desktop", deps_)) << "a present program is switched off";
  auto locked = Remove(ctx_, sysAuto_ + "old-updater.desktop", deps_);
  ASSERT_FALSE(locked);
  // A locked item fails with its lock text in the message, and its file stays.
  EXPECT_EQ(locked.error().message(), "Installed for every user can\u2019t be changed here");
  // Only the user's own entry with a missing program is removed.
  ASSERT_TRUE(Remove(ctx_, userAuto_ + "gone-helper.desktop", deps_));
  EXPECT_FALSE(wt::Exists(userAuto_ + "gone-helper.desktop"));
  EXPECT_TRUE(wt::Exists(sysAuto_ + "old-updater.desktop"));
  EXPECT_TRUE(wt::Exists(userAuto_ + "notes-sync.desktop"));
}

TEST_F(LinuxItemsTest, SystemdUserUnitsFromSystemctl) {
  // syncthing, backup and gone live in the user's unit folder, so they are the user's own.
  wt::File(units_ + "syncthing.service", "[Service]\nExecStart=/bin/sleep 300\n");
  wt::File(units_ + "backup.timer", "[Timer]\nOnCalendar=daily\n");
  const std::string gone = wt::File(units_ + "gone.service", "[Service]\nExecStart=/opt/gone/bin\n");
  // The user's own wants link to a system unit makes mpris-proxy switchable by the user, so it is
  // not locked.
  wt::Link(units_ + "default.target.wants/mpris-proxy.service", "/usr/lib/systemd/user/mpris-proxy.service");
  // Restart=on-failure gives "Kept running", and pid 4242 makes it active and running.
  units["syncthing.service"] = {"enabled", "Syncthing - Open Source Continuous File Synchronization",
                                units_ + "syncthing.service", "/bin/sleep", "on-failure", 4242};
  // A disabled unit of the user's own is still listed.
  units["backup.timer"] = {"disabled", "Daily backup", units_ + "backup.timer", "", "no"};
  // An empty description makes the name the unit's stem, "gone"; /opt/gone/bin is absent, so it is
  // missing.
  units["gone.service"] = {"enabled", "", gone, "/opt/gone/bin"};
  // A system unit enabled with no link of the user's is locked.
  units["pipewire.service"] = {"enabled", "PipeWire Multimedia Service", "/usr/lib/systemd/user/pipewire.service",
                               "/usr/bin/pipewire", "on-failure", 900};
  units["mpris-proxy.service"] = {"enabled", "Forward bluetooth media controls to MPRIS",
                                  "/usr/lib/systemd/user/mpris-proxy.service", "/usr/bin/mpris-proxy"};
  // A disabled system unit is not listed.
  units["speech-dispatcher.service"] = {"disabled", "Speech", "/usr/lib/systemd/user/speech-dispatcher.service",
                                        "/usr/bin/speech-dispatcher"};
  // A template name ("@.") is skipped.
  units["app@.service"] = {"disabled", "template", units_ + "app@.service", "/bin/true"};

  auto items = Scan(ctx_, deps_);
  // The five listed are syncthing, backup, gone, pipewire and mpris-proxy.
  ASSERT_EQ(items.size(), 5u);
  const Item* sync = Find(items, "syncthing.service");
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(sync->name, "Syncthing - Open Source Continuous File Synchronization");
  EXPECT_EQ(sync->program, "/bin/sleep");
  EXPECT_EQ(sync->plist, units_ + "syncthing.service");
  EXPECT_EQ(sync->scope, "user");
  EXPECT_EQ(sync->when, "Kept running");
  EXPECT_TRUE(sync->running);
  EXPECT_EQ(sync->pid, 4242);
  EXPECT_TRUE(sync->enabled);
  const Item* timer = Find(items, "backup.timer");
  ASSERT_NE(timer, nullptr);
  EXPECT_FALSE(timer->enabled) << "the user's own unit stays listed while off";
  EXPECT_EQ(timer->when, "On a schedule");
  EXPECT_TRUE(Find(items, "gone.service")->missing);
  EXPECT_EQ(Find(items, "gone.service")->name, "gone");
  // The system's unit turned on for everyone is shown locked; one the user
  // turned on is theirs to turn off.
  EXPECT_EQ(Find(items, "pipewire.service")->locked, "Turned on for every user");
  EXPECT_EQ(Find(items, "pipewire.service")->scope, "global");
  EXPECT_EQ(Find(items, "mpris-proxy.service")->locked, "");

  ASSERT_TRUE(SetEnabled(ctx_, units_ + "syncthing.service", false, deps_));
  ASSERT_TRUE(SetEnabled(ctx_, units_ + "backup.timer", true, deps_));
  // pipewire is locked, so the switch fails; its absence from changes shows systemctl was never
  // asked.
  EXPECT_FALSE(SetEnabled(ctx_, "/usr/lib/systemd/user/pipewire.service", false, deps_));
  // Removal disables the unit, deletes its file, then reloads, which is why changes ends with
  // those two entries.
  ASSERT_TRUE(Remove(ctx_, gone, deps_));
  EXPECT_FALSE(wt::Exists(gone));
  EXPECT_EQ(changes, (std::vector<std::string>{"disable syncthing.service", "enable backup.timer",
                                               "disable gone.service", "daemon-reload"}));
  // Each disable call overwrites sawNow, so this checks that the last one, gone's, carried "--now"
  // right after the verb.
  bool sawNow = false;
  for (const auto& c : runner_->calls())
    if (c.argv.size() > 3 && c.argv[2] == "disable") sawNow = c.argv[3] == "--now";
  EXPECT_TRUE(sawNow);
}

// The user's autostart folder (or a folder above it) made a link to a place
// of root's after the scan: nothing is removed or written there, neither
// the user's entry, nor its switch, nor an override copy of a system entry.
TEST_F(LinuxItemsTest, AutostartFolderMadeALinkIsNeitherWrittenNorRemovedThrough) {
  int round = 0;
  // Round one links the autostart folder itself; round two links .config, the folder above it.
  for (const char* linked : {".config/autostart", ".config"}) {
    SCOPED_TRACE(linked);
    // The round number keeps each round's moved and planted folder names apart.
    const std::string n = std::to_string(++round);
    const std::string gone = Entry("Gone Helper", "/opt/Gone/helper"), notes = Entry("Notes Sync", "/bin/sleep 300");
    wt::File(userAuto_ + "gone-helper.desktop", gone);
    wt::File(userAuto_ + "notes-sync.desktop", notes);
    wt::File(sysAuto_ + "print-applet.desktop", Entry("Print Queue Applet", "/bin/true"));
    auto items = Scan(ctx_, deps_);
    ASSERT_NE(Find(items, "gone-helper"), nullptr);
    // These items come from a scan before the link exists, so their paths still lead through the
    // home.
    const Item goneItem = *Find(items, "gone-helper"), notesItem = *Find(items, "notes-sync");
    const Item applet = *Find(items, "print-applet");

    // Root's own folder, holding files of the same names.
    const std::string moved = roots_.tree().Path("moved-" + n), theirs = roots_.tree().Path("theirs-" + n);
    // When .config is the link, the autostart entries sit one folder deeper in root's tree.
    const std::string theirsAuto = std::string(linked) == ".config" ? theirs + "/autostart/" : theirs + "/";
    wt::File(theirsAuto + "gone-helper.desktop", gone);
    wt::File(theirsAuto + "notes-sync.desktop", notes);
    // The real folder is moved aside and a link to root's folder is put in its place.
    ASSERT_EQ(::rename((h_ + "/" + linked).c_str(), moved.c_str()), 0);
    wt::Link(h_ + "/" + linked, theirs);

    // Each call below must fail, because the folder is reached from the home without following a
    // link.
    EXPECT_FALSE(AutostartRemove(goneItem));
    EXPECT_FALSE(AutostartSetEnabled(notesItem, false));
    EXPECT_FALSE(AutostartSetEnabled(applet, false)) << "the override copy would land in root's folder";
    EXPECT_FALSE(Remove(ctx_, userAuto_ + "gone-helper.desktop", deps_));
    // value_or("<gone>") makes a deleted file show up as a mismatch rather than a crash.
    EXPECT_EQ(base::ReadFile(theirsAuto + "gone-helper.desktop").value_or("<gone>"), gone);
    EXPECT_EQ(base::ReadFile(theirsAuto + "notes-sync.desktop").value_or("<gone>"), notes);
    // No override copy of the system entry appears in root's folder.
    EXPECT_FALSE(wt::Exists(theirsAuto + "print-applet.desktop"));
    // Nor is anything of root's folder listed as the user's.
    for (const Item& it : Scan(ctx_, deps_)) EXPECT_NE(it.scope, "user") << it.label;

    // Undoes the swap so the next round starts from the real folder.
    ASSERT_EQ(::unlink((h_ + "/" + linked).c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), (h_ + "/" + linked).c_str()), 0);
  }
}

// A unit folder made a link: its unit file is not removed through it, and a
// .wants folder that is a link to the system's does not make the system's
// units the user's own to switch.
TEST_F(LinuxItemsTest, UnitFoldersMadeLinksAreNotTheUsers) {
  const std::string sysUnits = roots_.root() + "/usr/lib/systemd/user/";
  wt::Link(sysUnits + "default.target.wants/pipewire.service", "../pipewire.service");
  wt::File(sysUnits + "pipewire.service", "[Service]\nExecStart=/usr/bin/pipewire\n");
  // The user's wants folder is a link to the system's, which holds pipewire's link. A link folder
  // is not opened, so pipewire stays locked.
  wt::Link(units_ + "default.target.wants", sysUnits + "default.target.wants");
  units["pipewire.service"] = {"enabled", "PipeWire", "/usr/lib/systemd/user/pipewire.service", "/usr/bin/pipewire"};
  const Item* pipewire = nullptr;
  auto items = Scan(ctx_, deps_);
  ASSERT_NE(pipewire = Find(items, "pipewire.service"), nullptr);
  EXPECT_EQ(pipewire->locked, "Turned on for every user");

  const std::string elsewhere = roots_.tree().Path("their-units");
  const std::string theirUnit = wt::File(elsewhere + "/gone.service", "[Service]\nExecStart=/opt/gone/bin\n");
  // The whole user unit folder is moved away and replaced by a link to a folder elsewhere that
  // holds gone.service.
  ASSERT_EQ(::rename(units_.c_str(), roots_.tree().Path("moved-units").c_str()), 0);
  wt::Link(h_ + "/.config/systemd/user", elsewhere);
  // The fragment path still lies under the user's unit path, so gone counts as the user's own.
  units["gone.service"] = {"enabled", "", units_ + "gone.service", "/opt/gone/bin"};
  items = Scan(ctx_, deps_);
  ASSERT_NE(Find(items, "gone.service"), nullptr);
  ASSERT_TRUE(Find(items, "gone.service")->missing);
  // Removal fails because the unit's folder is reached only through a link, and root's file
  // survives.
  EXPECT_FALSE(Remove(ctx_, units_ + "gone.service", deps_));
  EXPECT_TRUE(wt::Exists(theirUnit));
}

// Run as root over a home of another user: an entry that is a link is read
// only when it leads to a file that user could read too.
TEST_F(LinuxItemsTest, LinkedEntryIsReadOnlyWhenTheOwnerCouldReadIt) {
  // Chown to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a home of another user";
  const std::string shared = wt::File(roots_.root() + "/usr/share/applications/clock.desktop", Entry("Clock", "/bin/true"));
  // A file with mode 0600, owned by root, that the home's owner cannot read.
  const std::string secret =
      wt::File(roots_.tree().Path("rootonly/private/secret.desktop"), Entry("Secret", "/bin/true", "Token=hunter2"), 0600);
  // A readable file inside a 0700 folder, which the home's owner cannot enter.
  const std::string hidden =
      wt::File(roots_.tree().Path("rootonly/closed/readable.desktop"), Entry("Behind", "/bin/true"), 0644);
  ASSERT_EQ(::chmod(roots_.tree().Path("rootonly/closed").c_str(), 0700), 0);
  wt::Link(userAuto_ + "clock.desktop", shared);
  wt::Link(userAuto_ + "secret.desktop", secret);
  wt::Link(userAuto_ + "behind.desktop", hidden);
  // Everything above the shared entry is open to all, as /usr/share is.
  ASSERT_EQ(::chmod(roots_.tree().root().c_str(), 0755), 0);
  // The home and autostart folder go to uid 65534, which makes that uid the home's owner.
  ASSERT_EQ(::chown(h_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(userAuto_.c_str(), 65534, 65534), 0);

  auto items = Scan(ctx_, deps_);
  EXPECT_NE(Find(items, "clock"), nullptr);
  // Neither link is followed, so neither entry is listed.
  EXPECT_EQ(Find(items, "secret"), nullptr);
  EXPECT_EQ(Find(items, "behind"), nullptr);
  // A hand-made item, as if a scan had listed the secret link.
  Item fake;
  fake.source = Item::Source::kAutostart;
  fake.scope = "user";
  fake.label = "secret";
  fake.plist = userAuto_ + "secret.desktop";
  // Switching must not read through the link, so no copy of the secret replaces it.
  EXPECT_FALSE(AutostartSetEnabled(fake, false));
  struct stat st {};
  ASSERT_EQ(::lstat((userAuto_ + "secret.desktop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays; nothing of the secret is copied in its place";

  // The switch of an entry the user could read is written as the user's.
  ASSERT_TRUE(SetEnabled(ctx_, userAuto_ + "clock.desktop", false, deps_));
  ASSERT_EQ(::lstat((userAuto_ + "clock.desktop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(LinuxItemsTest, WithoutASystemdUserManagerOrUnitFilesThereAreNoUnits) {
  // Every command fails with a bus error, so units fall back to their files, and the test makes
  // none.
  runner_->set_handler([](const cmdrun::Command&) -> base::Result<cmdrun::Output> {
    cmdrun::Output o;
    o.exit_code = 1;
    o.err = "Failed to connect to bus: No medium found";
    return o;
  });
  wt::File(userAuto_ + "notes-sync.desktop", Entry("Notes Sync", "/bin/sleep 300"));
  auto items = Scan(ctx_, deps_);
  ASSERT_EQ(items.size(), 1u);
  // Only the autostart entry remains.
  EXPECT_EQ(items[0].label, "notes-sync");
}

// Without a user manager (systemctl finds no bus) the units come from their
// files and links: the user's own in any state, the system's when a link
// turns them on; a static, masked or alias name is none. Switching makes
// and removes the user's links as `systemctl --user enable` and `disable`
// do, and asks systemctl nothing.
TEST_F(LinuxItemsTest, WithoutAUserManagerUnitsAreTheirFilesAndLinks) {
  runner_->set_handler([](const cmdrun::Command& c) -> base::Result<cmdrun::Output> {
    cmdrun::Output o;
    // As systemctl answers offline: listing reads files, the rest needs the bus.
    o.exit_code = c.argv.size() > 2 && c.argv[2] == "list-unit-files" ? 0 : 1;
    if (o.exit_code == 0) o.out = "syncthing.service enabled enabled\n";
    o.err = o.exit_code ? "Failed to connect to bus: No medium found" : "";
    return o;
  });
  const std::string sys = roots_.root() + "/usr/lib/systemd/user/", etc = roots_.root() + "/etc/systemd/user/";
  const std::string data = h_ + "/.local/share/systemd/user/";
  // An ExecStart starting with "-" still names /bin/sleep; Alias= and WantedBy= give the links
  // switching must manage.
  const std::string sync = wt::File(units_ + "syncthing.service",
                                    "[Unit]\nDescription=Syncthing\n[Service]\nExecStart=-/bin/sleep 300\n"
                                    "Restart=on-failure\n[Install]\nWantedBy=default.target\nAlias=sync.service\n");
  // The wants link and the alias link together make syncthing enabled.
  wt::Link(units_ + "default.target.wants/syncthing.service", sync);
  wt::Link(units_ + "sync.service", sync);
  const std::string timer = wt::File(units_ + "backup.timer", "[Timer]\nOnCalendar=daily\n[Install]\nWantedBy=timers.target\n");
  // helper.service has no [Install] section and is not listed.
  wt::File(units_ + "helper.service", "[Service]\nExecStart=/bin/true\n");
  const std::string gone =
      wt::File(units_ + "gone.service", "[Service]\nExecStart=/opt/gone/bin\n[Install]\nWantedBy=default.target\n");
  wt::Link(units_ + "default.target.wants/gone.service", gone);
  // A user link to /dev/null masks masked.service; the system's copy, enabled in /etc, is not
  // listed either.
  wt::Link(units_ + "masked.service", "/dev/null");
  // A unit in the XDG data folder counts as the user's. RequiredBy= continues over two lines,
  // naming two targets, and no link exists yet, so it is off.
  const std::string notes = wt::File(data + "notes.service",
                                     "[Service]\nExecStart=/bin/sleep 1\n[Install]\n"
                                     "RequiredBy=graphical-session.target \\\n  other.target\n");
  const std::string pipewire = wt::File(sys + "pipewire.service", "[Service]\nExecStart=/bin/sh\n[Install]\nWantedBy=default.target\n");
  // pipewire is turned on only by the system's /etc link, so it is global and locked.
  wt::Link(etc + "default.target.wants/pipewire.service", pipewire);
  const std::string mpris = wt::File(sys + "mpris-proxy.service", "[Service]\nExecStart=/bin/sh\n[Install]\nWantedBy=default.target\n");
  // mpris-proxy is turned on by the user's own link, so it stays switchable.
  wt::Link(units_ + "default.target.wants/mpris-proxy.service", mpris);
  // speech.service is a system unit with no link and is not listed.
  wt::File(sys + "speech.service", "[Service]\nExecStart=/usr/bin/speech\n[Install]\nWantedBy=default.target\n");
  wt::File(sys + "masked.service", "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=default.target\n");
  wt::Link(etc + "default.target.wants/masked.service", sys + "masked.service");

  std::map<std::string, Item> got;
  for (const Item& it : Scan(ctx_, deps_)) got[it.label] = it;
  std::vector<std::string> labels;
  for (const auto& [l, it] : got) labels.push_back(l);
  // The labels come out sorted because got is a map.
  ASSERT_EQ(labels, (std::vector<std::string>{"backup.timer", "gone.service", "mpris-proxy.service", "notes.service",
                                              "pipewire.service", "syncthing.service"}));
  const struct {
    std::string label, plist, scope, when, locked;
    bool enabled, missing;
  } want[] = {
      {"syncthing.service", sync, "user", "Kept running", "", true, false},
      {"backup.timer", timer, "user", "On a schedule", "", false, false},
      {"gone.service", gone, "user", "At login", "", true, true},
      {"notes.service", notes, "user", "At login", "", false, false},
      {"pipewire.service", pipewire, "global", "At login", "Turned on for every user", true, false},
      {"mpris-proxy.service", mpris, "global", "At login", "", true, false},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.label);
    const Item& it = got[w.label];
    EXPECT_EQ(it.plist, w.plist);
    EXPECT_EQ(it.scope, w.scope);
    EXPECT_EQ(it.when, w.when);
    EXPECT_EQ(it.locked, w.locked);
    EXPECT_EQ(it.enabled, w.enabled);
    EXPECT_EQ(it.missing, w.missing);
    EXPECT_FALSE(it.running);
  }
  EXPECT_EQ(got["syncthing.service"].name, "Syncthing");
  EXPECT_EQ(got["syncthing.service"].program, "/bin/sleep");
  EXPECT_EQ(got["notes.service"].name, "notes");

  auto target = [](const std::string& link) {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
  };
  // Switching off removes the wants link and the alias link but keeps the unit file.
  ASSERT_TRUE(SetEnabled(ctx_, sync, false, deps_));
  EXPECT_FALSE(wt::Exists(units_ + "default.target.wants/syncthing.service"));
  EXPECT_FALSE(wt::Exists(units_ + "sync.service")) << "the alias goes too";
  EXPECT_TRUE(wt::Exists(sync));
  ASSERT_TRUE(SetEnabled(ctx_, sync, true, deps_));
  EXPECT_EQ(target(units_ + "default.target.wants/syncthing.service"), sync);
  EXPECT_EQ(target(units_ + "sync.service"), sync);
  // WantedBy=timers.target makes the link in timers.target.wants, a folder that did not exist.
  ASSERT_TRUE(SetEnabled(ctx_, timer, true, deps_));
  EXPECT_EQ(target(units_ + "timers.target.wants/backup.timer"), timer);
  // Both RequiredBy targets get a .requires link.
  ASSERT_TRUE(SetEnabled(ctx_, notes, true, deps_));
  EXPECT_EQ(target(units_ + "graphical-session.target.requires/notes.service"), notes);
  EXPECT_EQ(target(units_ + "other.target.requires/notes.service"), notes);
  // Only the user's link goes; the system's unit file stays.
  ASSERT_TRUE(SetEnabled(ctx_, mpris, false, deps_));
  EXPECT_FALSE(wt::Exists(units_ + "default.target.wants/mpris-proxy.service"));
  EXPECT_TRUE(wt::Exists(mpris));
  // The system's /etc link is refused and left as it was.
  EXPECT_FALSE(SetEnabled(ctx_, pipewire, false, deps_));
  EXPECT_EQ(target(etc + "default.target.wants/pipewire.service"), pipewire) << "the system's link is not the user's";
  // Removal takes the unit file and its wants link.
  ASSERT_TRUE(Remove(ctx_, gone, deps_));
  EXPECT_FALSE(wt::Exists(gone));
  EXPECT_FALSE(wt::Exists(units_ + "default.target.wants/gone.service"));

  got.clear();
  for (const Item& it : Scan(ctx_, deps_)) got[it.label] = it;
  EXPECT_TRUE(got["syncthing.service"].enabled);
  EXPECT_TRUE(got["backup.timer"].enabled);
  EXPECT_TRUE(got["notes.service"].enabled);
  // A system unit that is off is not listed.
  EXPECT_FALSE(got.contains("mpris-proxy.service")) << "the system's unit, off, is not listed";
  EXPECT_FALSE(got.contains("gone.service"));
  // Every systemctl call was a list or a show; all switching happened on the files.
  for (const auto& c : runner_->calls()) {
    if (c.argv.empty() || !c.argv[0].ends_with("systemctl")) continue;
    ASSERT_GT(c.argv.size(), 2u);
    EXPECT_TRUE(c.argv[2] == "list-unit-files" || c.argv[2] == "show") << "asked systemctl to " << c.argv[2];
  }
}

// The links are made and removed only in the user's own folders reached
// from the home: a target's folder made a link to root's elsewhere gets no
// link and loses none, and as root the links made belong to the home's
// owner.
TEST_F(LinuxItemsTest, UnitLinksStayInTheUsersOwnFolders) {
  runner_->set_handler([](const cmdrun::Command&) -> base::Result<cmdrun::Output> {
    cmdrun::Output o;
    o.exit_code = 1;
    o.err = "Failed to connect to bus: No medium found";
    return o;
  });
  const std::string unit =
      wt::File(units_ + "sync.service", "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=default.target\n");
  const std::string theirs = roots_.tree().Path("theirs/");
  wt::Dir(theirs);
  // The unit's wants folder is a link to a folder outside the home.
  wt::Link(units_ + "default.target.wants", theirs);
  auto isLink = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  // sync.service is the one unit, the user's own.
  ASSERT_EQ(Scan(ctx_, deps_).size(), 1u);
  // Enabling fails rather than make a link through the planted folder.
  EXPECT_FALSE(SetEnabled(ctx_, unit, true, deps_));
  EXPECT_FALSE(isLink(theirs + "sync.service")) << "no link made through the planted folder";
  // A link of theirs under the unit's name turns nothing of the user's on,
  // and turning the unit off leaves it.
  wt::Link(theirs + "sync.service", unit);
  // A link to the unit inside the planted folder does not make it enabled.
  EXPECT_FALSE(Scan(ctx_, deps_)[0].enabled) << "a wants folder that is a link is not the user's";
  // Switching off succeeds and leaves the planted link where it is.
  EXPECT_TRUE(SetEnabled(ctx_, unit, false, deps_));
  EXPECT_TRUE(isLink(theirs + "sync.service"));

  // The ownership check below needs root.
  if (::geteuid() != 0) return;
  // With the planted link gone, enabling has to make a real wants folder.
  ASSERT_EQ(::unlink((units_ + "default.target.wants").c_str()), 0);
  // The whole chain from the home to the unit folder goes to uid 65534, making it the home's
  // owner.
  for (const std::string& p : {h_, h_ + "/.config", h_ + "/.config/systemd", units_})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  ASSERT_TRUE(SetEnabled(ctx_, unit, true, deps_));
  struct stat st {};
  // The new folder and the link are both owned by the home's owner, not root.
  for (const std::string& p : {units_ + "default.target.wants", units_ + "default.target.wants/sync.service"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
  }
}

}  // namespace
}  // namespace halvora::startup
