// The disk tools' Linux places through the real daemon, on a fake home built
// like a real one: XDG autostart entries of the user and of the system, a
// systemd user unit behind a recorded systemctl (HV_TOOL_PATH), screenshots
// named as GNOME and KDE name them, and the space map of a small home on
// this machine's large disk. Each is checked on disk and in the answers.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "home_files.h"
#include "running_daemon.h"
#include "walk/testing/tree.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
namespace wt = walk::testing;

std::string Entry(const std::string& name, const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
}


const json* Item(const json& items, const std::string& label) {
  for (const json& it : items)
    if (it["label"] == label) return &it;
  return nullptr;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// systemctl as a user manager with two units answers: its unit files and
// their states in units.list, each unit's properties in <unit>.show, every
// call's arguments in calls.log; enable and disable change units.list.
std::string FakeSystemctl(const std::string& dir) {
  return wt::File(dir + "/systemctl",
                  "#!/bin/sh\n"
                  "d='" + dir + "'\n"
                  "echo \"$*\" >> \"$d/calls.log\"\n"
                  "[ \"$1\" = --user ] || exit 1\n"
                  "case \"$2\" in\n"
                  "  list-unit-files) cat \"$d/units.list\" ;;\n"
                  "  show) seen=; for a in \"$@\"; do\n"
                  "      if [ -n \"$seen\" ]; then cat \"$d/$a.show\"; echo; fi\n"
                  "      [ \"$a\" = -- ] && seen=1; done ;;\n"
                  "  enable|disable) unit=$(eval echo \\${$#}); st=enabled; [ \"$2\" = disable ] && st=disabled\n"
                  "      sed -i \"s/^$unit .*/$unit $st enabled/\" \"$d/units.list\" ;;\n"
                  "  daemon-reload) ;;\n"
                  "  *) exit 1 ;;\n"
                  "esac\n"
                  "exit 0\n",
                  0755);
}

TEST(DaemonLinuxPlaces, StartupItemsAreTheAutostartEntriesAndUserUnits) {
  RunningDaemon d("hv-linux-startup-");
  const std::string h = d.home_;
  const std::string userAuto = h + "/.config/autostart/", sysAuto = d.sys_ + "/etc/xdg/autostart/";
  const std::string notes = wt::File(userAuto + "notes-sync.desktop", Entry("Notes Sync", "/bin/sleep 600"));
  const std::string gone = wt::File(userAuto + "gone-helper.desktop", Entry("Gone Helper", "/opt/Gone/helper --tray"));
  const std::string applet = wt::File(sysAuto + "print-applet.desktop", Entry("Print Queue Applet", "/bin/true"));
  const std::string unitFile = wt::File(h + "/.config/systemd/user/syncthing.service", "[Service]\nExecStart=/bin/sleep 600\n");
  const std::string fake = d.root_ + "/systemctl-fake";
  wt::File(fake + "/units.list", "syncthing.service enabled enabled\n");
  wt::File(fake + "/syncthing.service.show",
           "Id=syncthing.service\nDescription=Syncthing\nFragmentPath=" + unitFile +
               "\nExecStart={ path=/bin/sleep ; argv[]=/bin/sleep 600 ; ignore_errors=no }\nMainPID=0\n"
               "ActiveState=inactive\nRestart=on-failure\n");
  const std::string systemctl = FakeSystemctl(fake);
  ASSERT_TRUE(d.Start({{"HV_TOOL_PATH", "systemctl=" + systemctl}}, false));

  json items = d.Call("GET", "/api/startup").json["items"];
  ASSERT_TRUE(items.is_array()) << items.dump();
  for (const char* l : {"notes-sync", "gone-helper", "print-applet", "syncthing.service"})
    ASSERT_NE(Item(items, l), nullptr) << l << " " << items.dump();
  EXPECT_EQ((*Item(items, "notes-sync"))["scope"], "user");
  EXPECT_EQ((*Item(items, "notes-sync"))["when"], "At login");
  EXPECT_EQ((*Item(items, "notes-sync"))["program"], "/bin/sleep");
  EXPECT_EQ((*Item(items, "gone-helper"))["missing"], true);
  EXPECT_EQ((*Item(items, "print-applet"))["scope"], "global");
  EXPECT_EQ((*Item(items, "syncthing.service"))["name"], "Syncthing");
  EXPECT_EQ((*Item(items, "syncthing.service"))["when"], "Kept running");
  EXPECT_EQ((*Item(items, "syncthing.service"))["enabled"], true);

  // Off: the system's entry gets the user's own override; the unit is
  // disabled and stopped through systemctl. Each answer is the new list.
  auto r = d.Call("POST", "/api/startup/toggle", json{{"plist", applet}, {"enable", false}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ((*Item(r.json["items"], "print-applet"))["enabled"], false);
  EXPECT_NE(Read(userAuto + "print-applet.desktop").find("Hidden=true"), std::string::npos);
  EXPECT_EQ(Read(applet), Entry("Print Queue Applet", "/bin/true")) << "the system's file is never written";
  r = d.Call("POST", "/api/startup/toggle", json{{"plist", unitFile}, {"enable", false}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ((*Item(r.json["items"], "syncthing.service"))["enabled"], false) << "the user's own unit stays listed";
  EXPECT_NE(Read(fake + "/calls.log").find("--user disable --now -- syncthing.service"), std::string::npos)
      << Read(fake + "/calls.log");
  r = d.Call("POST", "/api/startup/toggle", json{{"plist", unitFile}, {"enable", true}}.dump());
  EXPECT_EQ((*Item(r.json["items"], "syncthing.service"))["enabled"], true);
  r = d.Call("POST", "/api/startup/toggle", json{{"plist", notes}, {"enable", false}}.dump());
  EXPECT_NE(Read(notes).find("Hidden=true"), std::string::npos);

  // Remove takes the user's own left-behind entry, nothing else.
  r = d.Call("POST", "/api/startup/remove", json{{"plist", notes}, {"enable", false}}.dump());
  EXPECT_EQ(r.status, 400) << "a present program is only switched off";
  r = d.Call("POST", "/api/startup/remove", json{{"plist", gone}, {"enable", false}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(wt::Exists(gone));
  EXPECT_EQ(Item(r.json["items"], "gone-helper"), nullptr);
  EXPECT_TRUE(wt::Exists(notes));
  EXPECT_TRUE(wt::Exists(applet));
}

std::string LinkTarget(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<no link>") : std::string(buf, static_cast<size_t>(n));
}

// A daemon with no user bus to reach (as over ssh, as root or in a
// container): the systemctl on the machine cannot ask a user manager, so
// the units come from their files and the links that turn them on, in the
// folder XDG_CONFIG_HOME names; switching one makes or removes the links
// where `systemctl --user enable` and `disable` would.
TEST(DaemonLinuxPlaces, WithoutAUserBusUnitsAreReadAndSwitchedByTheirLinks) {
  RunningDaemon d("hv-linux-nobus-");
  const std::string h = d.home_;
  const std::string config = h + "/dotfiles/config", units = config + "/systemd/user/";
  const std::string sync =
      wt::File(units + "syncthing.service",
               "[Unit]\nDescription=Syncthing\n[Service]\nExecStart=/bin/sleep 600\nRestart=on-failure\n"
               "[Install]\nWantedBy=default.target\n");
  wt::Link(units + "default.target.wants/syncthing.service", sync);
  const std::string timer =
      wt::File(units + "backup.timer", "[Unit]\nDescription=Nightly backup\n[Timer]\nOnCalendar=daily\n"
                                       "[Install]\nWantedBy=timers.target\nAlias=nightly.timer\n");
  // Units of the default folder are not the user's while XDG_CONFIG_HOME
  // names another.
  wt::File(h + "/.config/systemd/user/stray.service", "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=default.target\n");
  const std::string runtime = wt::Dir(d.root_ + "/no-runtime", 0700);
  ASSERT_TRUE(d.Start({{"XDG_CONFIG_HOME", config},
                       {"XDG_RUNTIME_DIR", runtime},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/no-bus"}},
                      false));

  json items = d.Call("GET", "/api/startup").json["items"];
  ASSERT_TRUE(items.is_array()) << items.dump();
  ASSERT_NE(Item(items, "syncthing.service"), nullptr) << items.dump();
  ASSERT_NE(Item(items, "backup.timer"), nullptr) << items.dump();
  EXPECT_EQ(Item(items, "stray.service"), nullptr) << items.dump();
  EXPECT_EQ((*Item(items, "syncthing.service"))["enabled"], true);
  EXPECT_EQ((*Item(items, "syncthing.service"))["name"], "Syncthing");
  EXPECT_EQ((*Item(items, "syncthing.service"))["scope"], "user");
  EXPECT_EQ((*Item(items, "syncthing.service"))["plist"], sync);
  EXPECT_EQ((*Item(items, "backup.timer"))["enabled"], false);
  EXPECT_EQ((*Item(items, "backup.timer"))["when"], "On a schedule");

  auto r = d.Call("POST", "/api/startup/toggle", json{{"plist", sync}, {"enable", false}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ((*Item(r.json["items"], "syncthing.service"))["enabled"], false);
  EXPECT_FALSE(wt::Exists(units + "default.target.wants/syncthing.service"));
  EXPECT_TRUE(wt::Exists(sync));

  r = d.Call("POST", "/api/startup/toggle", json{{"plist", timer}, {"enable", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ((*Item(r.json["items"], "backup.timer"))["enabled"], true);
  EXPECT_EQ(LinkTarget(units + "timers.target.wants/backup.timer"), timer);
  EXPECT_EQ(LinkTarget(units + "nightly.timer"), timer);
  EXPECT_FALSE(wt::Exists(h + "/.config/systemd/user/timers.target.wants"));

  r = d.Call("POST", "/api/startup/toggle", json{{"plist", sync}, {"enable", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LinkTarget(units + "default.target.wants/syncthing.service"), sync);
  r = d.Call("POST", "/api/startup/toggle", json{{"plist", timer}, {"enable", false}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(wt::Exists(units + "nightly.timer"));
  EXPECT_FALSE(wt::Exists(units + "timers.target.wants/backup.timer"));
  EXPECT_TRUE(wt::Exists(timer));
}

TEST(DaemonLinuxPlaces, ScreenshotsByNameTheMapOfASmallHomeAndThisPlatformsWords) {
  RunningDaemon d("hv-linux-shots-");
  const std::string h = d.home_;
  int64_t want = 0;
  for (const std::string& p : {h + "/Pictures/Screenshots/Screenshot from 2026-01-05 10-15-30.png",
                               h + "/Desktop/Screenshot_20260105_101530.png"}) {
    wt::Sized(p, 300000);
    Age(p, 60);
    want += 300000;
  }
  for (const std::string& p : {h + "/Desktop/holiday.png", h + "/Pictures/Screenshots/Screenshot from today.png"}) {
    wt::Sized(p, 300000);
    Age(p, p.ends_with("holiday.png") ? 60 : 1);
  }
  // Over the walk's own floor on a disk of up to a few TB used.
  wt::Sized(h + "/Documents/thesis.pdf", 12 << 20);
  wt::Sized(h + "/Downloads/video.mkv", 8 << 20);
  ASSERT_TRUE(d.Start({}, false));

  json ap = d.Call("POST", "/api/autopilot",
                   json{{"screenshots", {{"enabled", true}, {"days", 30}}},
                        {"downloads", {{"enabled", false}, {"days", 30}}},
                        {"installers", {{"enabled", false}, {"days", 7}}},
                        {"low_space", {{"enabled", false}, {"days", 90}}}}
                       .dump())
               .json;
  EXPECT_EQ(ap["preview"]["screenshots"]["count"], 2) << ap.dump();
  EXPECT_EQ(ap["preview"]["screenshots"]["bytes"], want) << ap.dump();

  // The map of a home of a few MB on this machine's disk: Home opens, its
  // folders are there, and the rest of the disk is one node.
  json map;
  ASSERT_TRUE(Eventually([&] {
    map = d.Call("GET", "/api/spacemap").json;
    return map.is_object() && !map.value("scanning", true) && map["result"].is_object();
  }, std::chrono::seconds(60))) << map.dump();
  const json root = map["result"]["root"];
  EXPECT_EQ(root["name"], "This computer");
  json home;
  int others = 0;
  for (const json& c : root["children"]) {
    if (c["name"] == "Home") home = c;
    if (c["kind"] == "other") {
      ++others;
      EXPECT_EQ(c["name"], "System & protected");
    }
  }
  EXPECT_EQ(others, 1) << root.dump();
  ASSERT_TRUE(home.is_object()) << root.dump();
  std::set<std::string> names;
  for (const json& c : home["children"]) names.insert(c["name"]);
  EXPECT_TRUE(names.contains("Documents") && names.contains("Downloads")) << home.dump();

  // The words the web app names this platform with.
  json words = d.Status()["platform"];
  EXPECT_EQ(words["computer"], "computer") << words.dump();
  EXPECT_EQ(words["file_manager"], "file manager");
  EXPECT_EQ(words["home_folders"], "Home folders");
}

// Autopilot's old-installers rule and System Junk's old installers are one
// list on a Linux home: the packages and bundles of this platform, packed or
// not, a week old, and nothing else.
TEST(DaemonLinuxPlaces, AutopilotTakesTheInstallersSystemJunkCallsOld) {
  RunningDaemon d("hv-linux-installers-");
  const std::string dl = d.home_ + "/Downloads";
  std::set<std::string> old;
  for (const char* name : {"tool_1.2_amd64.deb", "Editor-3.AppImage", "viewer.rpm", "game.flatpak",
                           "app.flatpakref", "driver.run", "cli.deb.tar.xz", "Disk.dmg"}) {
    old.insert(wt::Sized(dl + "/" + name, 200000));
    Age(dl + "/" + name, 10);
  }
  wt::Sized(dl + "/fresh.deb", 200000);
  Age(dl + "/fresh.deb", 2);
  wt::Sized(dl + "/notes.deb.txt", 200000);
  Age(dl + "/notes.deb.txt", 10);
  ASSERT_TRUE(d.Start({}, false));

  json scan;
  ASSERT_TRUE(Eventually([&] {
    (void)d.Call("POST", "/api/system/scan");
    scan = d.Call("GET", "/api/system/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>() && scan["result"].is_object();
  })) << scan.dump();
  std::set<std::string> junk;
  for (const auto& [path, bytes] : Items(scan["result"], "installers")) junk.insert(path);
  EXPECT_EQ(junk, old) << scan.dump();

  json ap = d.Call("POST", "/api/autopilot",
                   json{{"screenshots", {{"enabled", false}, {"days", 30}}},
                        {"downloads", {{"enabled", false}, {"days", 30}}},
                        {"installers", {{"enabled", true}, {"days", 7}}},
                        {"low_space", {{"enabled", false}, {"days", 90}}}}
                       .dump())
               .json;
  EXPECT_EQ(ap["preview"]["installers"]["count"], old.size()) << ap.dump();

  auto ran = d.Call("POST", "/api/autopilot/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  for (const std::string& p : old) EXPECT_FALSE(wt::Exists(p)) << p << " left: " << ran.body;
  EXPECT_TRUE(wt::Exists(dl + "/fresh.deb"));
  EXPECT_TRUE(wt::Exists(dl + "/notes.deb.txt"));
}

}  // namespace
}  // namespace halvora::testing
