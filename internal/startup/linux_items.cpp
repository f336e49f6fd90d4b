// XDG autostart entries and systemd user units as startup items.
#include "startup/linux_items.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "devclean/home.h"
#include "devclean/system_root.h"
#include "macos/desktop_entry.h"
#include "startup/home_files.h"
#include "startup/unit_files.h"

namespace halvora::startup {
namespace {

constexpr std::string_view kDesktop = ".desktop";
constexpr size_t kMaxEntryBytes = 64 * 1024;
constexpr auto kSystemctlRead = std::chrono::seconds(10);
constexpr auto kSystemctlChange = std::chrono::seconds(20);
// Autostart files the launchctl stand-in writes for the launch agents it
// loads: those agents are listed from their property lists already.
constexpr std::string_view kStandInPrefix = "halvora-launchctl.";

std::string XdgDir(const char* variable, const char* fallback) {
  return devclean::XdgFolder(variable, fallback, Home());
}

bool Under(const std::string& path, const std::string& dir) {
  return !dir.empty() && path.size() > dir.size() + 1 && path.starts_with(dir + "/");
}

// A file of at most kMaxEntryBytes read without following a last link
// unless allowed (a user's autostart file is often a link to the app's own
// .desktop file).
std::optional<std::string> ReadSmall(const std::string& path, bool followLink) {
  return ReadSmallOpened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)), kMaxEntryBytes);
}

// The words of an Exec= line: quoted arguments kept whole, field codes
// ("%U") dropped.
std::vector<std::string> ExecWords(const std::string& exec) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false, any = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        cur += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ' || c == '\t') {
      if (any) words.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) words.push_back(cur);
  std::erase_if(words, [](const std::string& w) { return w.size() == 2 && w[0] == '%'; });
  return words;
}

// The program an Exec= line runs, past an "env NAME=value" prefix.
std::string ExecProgram(const std::string& exec) {
  std::vector<std::string> w = ExecWords(exec);
  size_t i = 0;
  if (i < w.size() && (w[i] == "env" || w[i].ends_with("/env"))) {
    ++i;
    while (i < w.size() && w[i].find('=') != std::string::npos && w[i][0] != '/') ++i;
  }
  return i < w.size() ? w[i] : std::string();
}

// Whether a program named in an entry can no longer be started: an absolute
// path that is gone, or a bare name the search path does not find.
bool CommandGone(const std::string& program) {
  if (program.empty()) return false;
  if (program[0] == '/') {
    struct stat st {};
    return ::stat(program.c_str(), &st) != 0 && errno == ENOENT;
  }
  return !cmdrun::LookPath(program).has_value();
}

void KeepDesktopNames(std::vector<std::string>& names) {
  std::erase_if(names, [](const std::string& n) {
    return n.size() <= kDesktop.size() || !n.ends_with(kDesktop) || n.starts_with(kStandInPrefix);
  });
}

std::vector<std::string> DesktopNames(const std::string& dir) {
  std::vector<std::string> names = dir.empty() ? std::vector<std::string>() : base::DirNames(dir);
  KeepDesktopNames(names);
  return names;
}

// The user's folder held open, or nothing when it is missing or is not a
// plain folder of the home (then none of its entries is the user's).
std::optional<HeldFolder> UserFolder(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  auto held = OpenUserFolder(dir);
  if (!held) return std::nullopt;
  return std::move(*held);
}

int64_t ModifiedOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
}

std::string Stem(const std::string& name, std::string_view suffix) {
  return name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : name;
}

// systemctl --user with the caller's context and a limit; standard output,
// or the failure with the combined output as its text.
base::Result<std::string> Systemctl(const base::Context& ctx, cmdrun::Runner& runner, std::vector<std::string> args,
                                    std::chrono::milliseconds limit) {
  cmdrun::Command c;
  c.argv = {cmdrun::ToolPath("systemctl"), "--user"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.timeout = limit;
  auto out = runner.Run(c, ctx.stop);
  if (!out) return base::Fail(out.error());
  if (out->ok()) return out->out;
  std::string msg(base::TrimSpace(out->out + out->err));
  return base::Fail(msg.empty() ? out->Describe() : msg);
}

bool EnabledState(const std::string& state) {
  return state == "enabled" || state == "enabled-runtime" || state == "linked" || state == "linked-runtime";
}

// Whether the user's own configuration turns the unit on (a link in one of
// its .wants or .requires folders), as opposed to the system's for everyone.
// A .wants folder that is itself a link leads to someone else's
// configuration, not the user's.
bool EnabledByUser(const std::optional<HeldFolder>& configDir, const std::string& unit) {
  if (!configDir) return false;
  for (const std::string& n : NamesIn(*configDir)) {
    if (!n.ends_with(".wants") && !n.ends_with(".requires")) continue;
    HeldFolder wants(::openat(configDir->get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (wants.get() < 0) continue;
    struct stat st {};
    if (::fstatat(wants.get(), unit.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return false;
}

// "{ path=/usr/bin/x ; argv[]=/usr/bin/x -a ; ... }": the path.
std::string ExecStartPath(const std::string& v) {
  size_t at = v.find("path=");
  if (at == std::string::npos) return {};
  at += 5;
  size_t end = v.find_first_of(" ;", at);
  return v.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

std::string UnitWhen(const std::string& unit, const std::string& restart) {
  if (unit.ends_with(".timer")) return "On a schedule";
  if (unit.ends_with(".path")) return "When files change";
  if (unit.ends_with(".socket")) return "When needed";
  if (restart == "always") return "Always running";
  if (!restart.empty() && restart != "no") return "Kept running";
  return "At login";
}

std::string UserAutostartDir() {
  const std::string c = XdgDir("XDG_CONFIG_HOME", ".config");
  return c.empty() ? c : base::JoinPath(c, "autostart");
}

std::string SystemAutostartDir() { return devclean::UnderSystemRoot("/etc/xdg/autostart"); }

std::vector<Item> AutostartItems() {
  std::vector<Item> items;
  const std::string userDir = UserAutostartDir(), systemDir = SystemAutostartDir();
  const std::optional<HeldFolder> userFolder = UserFolder(userDir);
  std::vector<std::string> userNames = userFolder ? NamesIn(*userFolder) : std::vector<std::string>();
  KeepDesktopNames(userNames);
  const std::vector<std::string> systemNames = DesktopNames(systemDir);
  auto readMine = [&](const std::string& name) {
    return ReadSmallIn(*userFolder, name, true, kMaxEntryBytes);
  };

  auto make = [&](const std::string& name, const std::string& path, const std::map<std::string, std::string>& keys,
                  const std::string& scope) {
    Item it;
    it.source = Item::Source::kAutostart;
    it.label = Stem(name, kDesktop);
    it.plist = path;
    auto exec = keys.find("Exec");
    it.program = exec == keys.end() ? std::string() : ExecProgram(exec->second);
    auto n = keys.find("Name");
    it.name = n != keys.end() && !n->second.empty() ? n->second : it.label;
    it.scope = scope;
    it.when = "At login";
    it.modified = ModifiedOf(path);
    auto tryExec = keys.find("TryExec");
    it.missing = it.program.empty() || CommandGone(it.program) ||
                 (tryExec != keys.end() && !tryExec->second.empty() && CommandGone(tryExec->second));
    if (it.program.empty()) it.when = "Empty, does nothing";
    return it;
  };
  auto off = macos::DesktopEntryHidden;

  for (const std::string& name : systemNames) {
    const std::string path = base::JoinPath(systemDir, name);
    auto text = ReadSmall(path, true);
    if (!text) continue;
    auto keys = macos::DesktopEntryKeys(*text);
    if (keys.count("Type") && keys["Type"] != "Application") continue;
    Item it = make(name, path, keys, "global");
    it.enabled = !off(keys);
    // The user's file of the same name stands in for this one.
    if (std::binary_search(userNames.begin(), userNames.end(), name)) {
      if (auto mine = readMine(name)) it.enabled = !off(macos::DesktopEntryKeys(*mine));
    }
    // Installed for everyone: the user can switch it off for themselves,
    // but deleting it is the administrator's business.
    if (it.missing) it.locked = "Installed for every user";
    items.push_back(std::move(it));
  }
  for (const std::string& name : userNames) {
    if (std::binary_search(systemNames.begin(), systemNames.end(), name)) continue;
    const std::string path = base::JoinPath(userDir, name);
    auto text = readMine(name);
    if (!text) continue;
    auto keys = macos::DesktopEntryKeys(*text);
    if (keys.count("Type") && keys["Type"] != "Application") continue;
    Item it = make(name, path, keys, "user");
    it.enabled = !off(keys);
    items.push_back(std::move(it));
  }
  return items;
}

base::Status AutostartSetEnabled(const Item& item, bool enable) {
  const std::string userDir = UserAutostartDir();
  if (userDir.empty()) return base::Fail("the home folder is unknown");
  const std::string name = item.plist.substr(item.plist.rfind('/') + 1);
  const std::string mine = base::JoinPath(userDir, name);
  auto folder = OpenUserFolder(userDir, true);
  if (!folder) return base::Fail(folder.error());
  // The user's own file when there is one (an override included), else a
  // copy of the system's entry that overrides it for this user only.
  auto text = ReadSmallIn(*folder, name, true, kMaxEntryBytes);
  if (!text && item.scope != "user") text = ReadSmall(item.plist, true);
  if (!text) return base::Fail("can\u2019t read " + item.plist);
  return WriteReplacingIn(*folder, name, macos::WithHidden(*text, !enable), mine);
}

base::Status AutostartRemove(const Item& item) {
  if (item.scope != "user" || !Under(item.plist, UserAutostartDir()))
    return base::Fail("only your own autostart entries can be removed; turn this one off instead");
  return RemoveUserFile(item.plist);
}

std::vector<Item> SystemdUserItems(const base::Context& ctx, cmdrun::Runner& runner) {
  std::vector<Item> items;
  auto list = Systemctl(ctx, runner,
                        {"list-unit-files", "--no-legend", "--no-pager", "--type=service,timer,path,socket"},
                        kSystemctlRead);
  // No user manager to ask (no bus, or no systemctl at all): the unit
  // files and their links say as much as systemctl itself would offline.
  if (!list) return ctx.Done() ? items : UnitFileItems();
  std::vector<std::string> units;
  std::map<std::string, std::string> states;
  std::istringstream in(*list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string unit, state;
    if (!(f >> unit >> state)) continue;
    // A unit name is a plain word; anything else is not one to pass on.
    if (unit.find('/') != std::string::npos || unit.starts_with("-")) continue;
    if (!EnabledState(state) && state != "disabled") continue;
    // A template has no instance to start; its instances are listed on their own.
    if (unit.find("@.") != std::string::npos) continue;
    units.push_back(unit);
    states[unit] = state;
  }
  if (units.empty()) return items;

  std::vector<std::string> args = {"show", "--no-pager",
                                   "--property=Id,Description,FragmentPath,ExecStart,MainPID,ActiveState,Restart",
                                   "--"};
  args.insert(args.end(), units.begin(), units.end());
  // Listing reads only files and works without a bus; showing needs the
  // manager.
  auto shown = Systemctl(ctx, runner, args, kSystemctlRead);
  if (!shown) return ctx.Done() ? items : UnitFileItems();

  const std::string configDir = XdgDir("XDG_CONFIG_HOME", ".config");
  const std::string userUnits = configDir.empty() ? "" : base::JoinPath(configDir, "systemd/user");
  const std::string dataDir = XdgDir("XDG_DATA_HOME", ".local/share");
  const std::string userData = dataDir.empty() ? "" : base::JoinPath(dataDir, "systemd/user");
  const std::optional<HeldFolder> userUnitsFolder = UserFolder(userUnits);

  auto finish = [&](std::map<std::string, std::string>& p) {
    const std::string unit = p["Id"];
    auto st = states.find(unit);
    const std::string fragment = p["FragmentPath"];
    if (st == states.end() || fragment.empty() || fragment[0] != '/') return;
    const bool own = Under(fragment, userUnits) || Under(fragment, userData);
    // The user's own units are listed in any state, so one switched off
    // here can be switched on again; the system's only when they start.
    if (!own && !EnabledState(st->second)) return;
    Item it;
    it.source = Item::Source::kSystemdUser;
    it.label = unit;
    it.plist = unit.find('@') == std::string::npos
                   ? fragment
                   : base::JoinPath(fragment.substr(0, fragment.rfind('/')), unit);
    it.program = ExecStartPath(p["ExecStart"]);
    it.name = !p["Description"].empty() ? p["Description"] : unit.substr(0, unit.rfind('.'));
    it.scope = own ? "user" : "global";
    it.when = UnitWhen(unit, p["Restart"]);
    it.pid = p["ActiveState"] == "active" ? std::atoll(p["MainPID"].c_str()) : 0;
    it.running = it.pid > 0;
    it.enabled = EnabledState(st->second);
    it.missing = !it.program.empty() && it.program[0] == '/' && CommandGone(it.program);
    it.modified = ModifiedOf(fragment);
    if (!own && !EnabledByUser(userUnitsFolder, unit)) it.locked = "Turned on for every user";
    items.push_back(std::move(it));
  };

  std::map<std::string, std::string> props;
  std::istringstream sin(*shown);
  while (std::getline(sin, line)) {
    if (base::TrimSpace(line).empty()) {
      if (!props.empty()) finish(props);
      props.clear();
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!props.empty()) finish(props);
  return items;
}

base::Status SystemdSetEnabled(const base::Context& ctx, cmdrun::Runner& runner, const Item& item, bool enable) {
  auto r = Systemctl(ctx, runner, {enable ? "enable" : "disable", "--now", "--", item.label}, kSystemctlChange);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status SystemdRemove(const base::Context& ctx, cmdrun::Runner& runner, const Item& item) {
  if (item.scope != "user" || item.label.find('@') != std::string::npos)
    return base::Fail("only your own units can be removed; turn this one off instead");
  (void)Systemctl(ctx, runner, {"disable", "--now", "--", item.label}, kSystemctlChange);
  if (auto s = RemoveUserFile(item.plist); !s && s.error().err_no() != ENOENT) return s;
  (void)Systemctl(ctx, runner, {"daemon-reload"}, kSystemctlChange);
  return {};
}

}  // namespace halvora::startup
