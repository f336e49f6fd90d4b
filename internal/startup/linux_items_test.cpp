// This platform's startup items on a fake home and system root: XDG
// autostart entries of the user and of the system (one the user overrides),
// systemd user units as a recorded systemctl reports them; switching writes
// only the user's own files or asks systemctl, removal takes only the
// user's own entry.
#include "startup/linux_items.h"

#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "base/platform_kind.h"
#include "devclean/testing/fake_roots.h"
#include "walk/testing/tree.h"

namespace halvora::startup {
namespace {

namespace wt = walk::testing;

std::string Entry(const std::string& name, const std::string& exec, const std::string& more = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=Anders\nExec=" + exec + "\n" + more +
         "\n[Desktop Action new]\nName=New\nHidden=true\n";
}

class LinuxItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(roots_.ok());
    savedHome_ = home;
    savedPlatform_ = base::platformKind;
    base::platformKind = [] { return base::PlatformKind::kLinux; };
    home = [h = roots_.home()] { return h; };
    cmdrun::SetToolPath("/bin/launchctl", roots_.tree().Path("no-launchctl"));
    cmdrun::SetToolPath("systemctl", "/usr/bin/systemctl");
    h_ = roots_.home();
    userAuto_ = h_ + "/.config/autostart/";
    sysAuto_ = roots_.root() + "/etc/xdg/autostart/";
    units_ = h_ + "/.config/systemd/user/";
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
    if (c.argv.size() < 3 || c.argv[1] != "--user") {
      o.exit_code = 1;
      return o;
    }
    const std::string& verb = c.argv[2];
    if (verb == "list-unit-files") {
      for (const auto& [unit, u] : units) o.out += unit + " " + u.state + " enabled\n";
    } else if (verb == "show") {
      size_t i = 3;
      while (i < c.argv.size() && c.argv[i] != "--") ++i;
      for (++i; i < c.argv.size(); ++i) {
        const Unit& u = units[c.argv[i]];
        o.out += "Id=" + c.argv[i] + "\nDescription=" + u.description + "\nFragmentPath=" + u.fragment +
                 "\nExecStart={ path=" + u.exec + " ; argv[]=" + u.exec + " --serve ; ignore_errors=no }\n" +
                 "MainPID=" + std::to_string(u.pid) + "\nActiveState=" + (u.pid ? "active" : "inactive") +
                 "\nRestart=" + u.restart + "\n\n";
      }
    } else if (verb == "enable" || verb == "disable") {
      changes.push_back(verb + " " + c.argv.back());
      units[c.argv.back()].state = verb == "enable" ? "enabled" : "disabled";
    } else if (verb == "daemon-reload") {
      changes.push_back(verb);
    } else {
      o.exit_code = 1;
    }
    return o;
  }

  const Item* Find(const std::vector<Item>& items, const std::string& label) {
    for (const Item& it : items)
      if (it.label == label) return &it;
    return nullptr;
  }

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
  wt::File(userAuto_ + "notes-sync.desktop", Entry("Notes Sync", "\"/bin/sleep\" 300 %U"));
  wt::File(userAuto_ + "gone-helper.desktop", Entry("Gone Helper", "env GDK_SCALE=2 /opt/Gone/helper --tray"));
  wt::File(userAuto_ + "tracker.desktop", Entry("Tracker", "/bin/true", "Hidden=true"));
  wt::File(userAuto_ + "halvora-launchctl.com.halvora.daemon.desktop", Entry("Halvora", "/bin/true"));
  wt::File(userAuto_ + "readme.txt", "not an entry");
  wt::File(sysAuto_ + "tracker.desktop", Entry("Tracker", "/bin/true"));
  wt::File(sysAuto_ + "print-applet.desktop", Entry("Print Queue Applet", "/bin/true"));
  wt::File(sysAuto_ + "old-updater.desktop", Entry("Old Updater", "/usr/lib/old/updater"));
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
  EXPECT_TRUE(items.front().missing) << "left-behind items come first";
}

TEST_F(LinuxItemsTest, SwitchingWritesTheUsersOwnFileOnly) {
  wt::File(userAuto_ + "notes-sync.desktop", Entry("Notes Sync", "/bin/sleep 300"));
  const std::string system = Entry("Print Queue Applet", "/bin/true", "X-GNOME-Autostart-enabled=true");
  wt::File(sysAuto_ + "print-applet.desktop", system);
  // A user's entry that is a link to the app's own file: the link is
  // replaced, the app's file never written.
  const std::string appFile = wt::File(roots_.root() + "/usr/share/applications/clock.desktop", Entry("Clock", "/bin/true"));
  wt::Link(userAuto_ + "clock.desktop", appFile);

  ASSERT_TRUE(SetEnabled(ctx_, userAuto_ + "notes-sync.desktop", false, deps_));
  ASSERT_TRUE(SetEnabled(ctx_, sysAuto_ + "print-applet.desktop", false, deps_));
  ASSERT_TRUE(SetEnabled(ctx_, userAuto_ + "clock.desktop", false, deps_));
  auto items = Scan(ctx_, deps_);
  for (const char* l : {"notes-sync", "print-applet", "clock"}) EXPECT_FALSE(Find(items, l)->enabled) << l;
  EXPECT_EQ(*base::ReadFile(sysAuto_ + "print-applet.desktop"), system);
  EXPECT_EQ(*base::ReadFile(appFile), Entry("Clock", "/bin/true"));
  const std::string override = *base::ReadFile(userAuto_ + "print-applet.desktop");
  EXPECT_NE(override.find("[Desktop Entry]\nHidden=true\n"), std::string::npos) << override;
  EXPECT_NE(override.find("X-GNOME-Autostart-enabled=false"), std::string::npos) << override;
  // The action group's own Hidden line is not the entry's.
  EXPECT_NE(override.find("[Desktop Action new]\nName=New\nHidden=true"), std::string::npos) << override;

  ASSERT_TRUE(SetEnabled(ctx_, sysAuto_ + "print-applet.desktop", true, deps_));
  ASSERT_TRUE(SetEnabled(ctx_, userAuto_ + "notes-sync.desktop", true, deps_));
  items = Scan(ctx_, deps_);
  EXPECT_TRUE(Find(items, "print-applet")->enabled);
  EXPECT_TRUE(Find(items, "notes-sync")->enabled);
  EXPECT_NE(base::ReadFile(userAuto_ + "notes-sync.desktop")->find("[Desktop Entry]\nHidden=false\n"), std::string::npos);
}

TEST_F(LinuxItemsTest, RemoveTakesOnlyTheUsersOwnLeftBehindEntry) {
  wt::File(userAuto_ + "gone-helper.desktop", Entry("Gone Helper", "/opt/Gone/helper"));
  wt::File(userAuto_ + "notes-sync.desktop", Entry("Notes Sync", "/bin/sleep 300"));
  wt::File(sysAuto_ + "old-updater.desktop", Entry("Old Updater", "/usr/lib/old/updater"));

  EXPECT_FALSE(Remove(ctx_, userAuto_ + "notes-sync.desktop", deps_)) << "a present program is switched off";
  auto locked = Remove(ctx_, sysAuto_ + "old-updater.desktop", deps_);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "Installed for every user can\u2019t be changed here");
  ASSERT_TRUE(Remove(ctx_, userAuto_ + "gone-helper.desktop", deps_));
  EXPECT_FALSE(wt::Exists(userAuto_ + "gone-helper.desktop"));
  EXPECT_TRUE(wt::Exists(sysAuto_ + "old-updater.desktop"));
  EXPECT_TRUE(wt::Exists(userAuto_ + "notes-sync.desktop"));
}

TEST_F(LinuxItemsTest, SystemdUserUnitsFromSystemctl) {
  wt::File(units_ + "syncthing.service", "[Service]\nExecStart=/bin/sleep 300\n");
  wt::File(units_ + "backup.timer", "[Timer]\nOnCalendar=daily\n");
  const std::string gone = wt::File(units_ + "gone.service", "[Service]\nExecStart=/opt/gone/bin\n");
  wt::Link(units_ + "default.target.wants/mpris-proxy.service", "/usr/lib/systemd/user/mpris-proxy.service");
  units["syncthing.service"] = {"enabled", "Syncthing - Open Source Continuous File Synchronization",
                                units_ + "syncthing.service", "/bin/sleep", "on-failure", 4242};
  units["backup.timer"] = {"disabled", "Daily backup", units_ + "backup.timer", "", "no"};
  units["gone.service"] = {"enabled", "", gone, "/opt/gone/bin"};
  units["pipewire.service"] = {"enabled", "PipeWire Multimedia Service", "/usr/lib/systemd/user/pipewire.service",
                               "/usr/bin/pipewire", "on-failure", 900};
  units["mpris-proxy.service"] = {"enabled", "Forward bluetooth media controls to MPRIS",
                                  "/usr/lib/systemd/user/mpris-proxy.service", "/usr/bin/mpris-proxy"};
  units["speech-dispatcher.service"] = {"disabled", "Speech", "/usr/lib/systemd/user/speech-dispatcher.service",
                                        "/usr/bin/speech-dispatcher"};
  units["app@.service"] = {"disabled", "template", units_ + "app@.service", "/bin/true"};

  auto items = Scan(ctx_, deps_);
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
  EXPECT_FALSE(SetEnabled(ctx_, "/usr/lib/systemd/user/pipewire.service", false, deps_));
  ASSERT_TRUE(Remove(ctx_, gone, deps_));
  EXPECT_FALSE(wt::Exists(gone));
  EXPECT_EQ(changes, (std::vector<std::string>{"disable syncthing.service", "enable backup.timer",
                                               "disable gone.service", "daemon-reload"}));
  bool sawNow = false;
  for (const auto& c : runner_->calls())
    if (c.argv.size() > 3 && c.argv[2] == "disable") sawNow = c.argv[3] == "--now";
  EXPECT_TRUE(sawNow);
}

TEST_F(LinuxItemsTest, WithoutASystemdUserManagerThereAreNoUnits) {
  runner_->set_handler([](const cmdrun::Command&) -> base::Result<cmdrun::Output> {
    cmdrun::Output o;
    o.exit_code = 1;
    o.err = "Failed to connect to bus: No medium found";
    return o;
  });
  wt::File(userAuto_ + "notes-sync.desktop", Entry("Notes Sync", "/bin/sleep 300"));
  auto items = Scan(ctx_, deps_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "notes-sync");
}

}  // namespace
}  // namespace halvora::startup
