// Systemd user units read from their folders and switched by their links.
#include "startup/unit_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "devclean/home.h"
#include "devclean/system_root.h"
#include "startup/home_files.h"
#include "startup/linux_items.h"

namespace halvora::startup {
namespace {

constexpr size_t kMaxUnitBytes = 256 * 1024;
constexpr const char* kKinds[] = {".service", ".timer", ".path", ".socket"};
// The folders of a target that pull a unit in, and the [Install] key that
// names each.
constexpr std::pair<const char*, const char*> kDependencyFolders[] = {
    {"Install.WantedBy", ".wants"}, {"Install.RequiredBy", ".requires"}, {"Install.UpheldBy", ".upholds"}};

std::string UnitsUnder(const char* variable, const char* fallback) {
  const std::string base = devclean::XdgFolder(variable, fallback, Home());
  return base.empty() ? base : base::JoinPath(base, "systemd/user");
}

std::string UserConfigUnits() { return UnitsUnder("XDG_CONFIG_HOME", ".config"); }
std::string UserDataUnits() { return UnitsUnder("XDG_DATA_HOME", ".local/share"); }

// The system's folders, in the order the user manager searches them; the
// configuration ones (where `systemctl --global enable` puts its links)
// first.
std::vector<std::string> SystemConfigUnits() {
  std::vector<std::string> out;
  for (const char* p : {"/etc/xdg/systemd/user", "/etc/systemd/user"})
    if (std::string f = devclean::UnderSystemRoot(p); !f.empty()) out.push_back(f);
  return out;
}
std::vector<std::string> SystemDataUnits() {
  std::vector<std::string> out;
  for (const char* p : {"/usr/local/share/systemd/user", "/usr/share/systemd/user", "/usr/local/lib/systemd/user",
                        "/usr/lib/systemd/user"})
    if (std::string f = devclean::UnderSystemRoot(p); !f.empty()) out.push_back(f);
  return out;
}

bool KnownKind(const std::string& name) {
  for (const char* k : kKinds)
    if (name.ends_with(k) && name.size() > std::string_view(k).size()) return true;
  return false;
}

// A unit name that may stand as a link's name in a folder: one plain word
// with a kind, no specifier left unresolved.
bool PlainUnitName(const std::string& n) {
  return !n.empty() && n.size() < 256 && n.find('/') == std::string::npos && n[0] != '.' && n[0] != '-' &&
         n.find('%') == std::string::npos && n.find('.') != std::string::npos;
}

std::vector<std::string> Words(const std::string& v) {
  std::vector<std::string> out;
  std::istringstream in(v);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

const std::vector<std::string>& Values(const UnitKeys& keys, const std::string& key) {
  static const std::vector<std::string> kNone;
  auto it = keys.find(key);
  return it == keys.end() ? kNone : it->second;
}

std::string Last(const UnitKeys& keys, const std::string& key) {
  const auto& v = Values(keys, key);
  return v.empty() ? std::string() : v.back();
}

// The program of the first ExecStart=, past its prefixes ("-", "@", "+"...).
std::string ExecProgram(const UnitKeys& keys) {
  const auto& v = Values(keys, "Service.ExecStart");
  if (v.empty()) return {};
  std::string line = v.front();
  size_t i = line.find_first_not_of("-@:+!");
  if (i == std::string::npos) return {};
  std::vector<std::string> w = Words(line.substr(i));
  return w.empty() ? std::string() : w.front();
}

// The targets and aliases of the unit's [Install] section.
struct InstallRules {
  std::vector<std::pair<std::string, std::string>> links;  // (folder name, link name)
  std::vector<std::string> aliases;
  bool any() const { return !links.empty() || !aliases.empty(); }
};

InstallRules RulesOf(const std::string& unit, const UnitKeys& keys) {
  InstallRules r;
  for (const auto& [key, suffix] : kDependencyFolders)
    for (const std::string& v : Values(keys, key))
      for (const std::string& target : Words(v))
        if (PlainUnitName(target)) r.links.emplace_back(target + suffix, unit);
  const std::string kind = unit.substr(unit.rfind('.'));
  for (const std::string& v : Values(keys, "Install.Alias"))
    for (const std::string& a : Words(v))
      if (PlainUnitName(a) && a != unit && a.ends_with(kind)) r.aliases.push_back(a);
  return r;
}

bool IsLink(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> LinkTarget(int dir, const std::string& name) {
  char buf[4096];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool IsDependencyFolder(const std::string& n) {
  for (const auto& [key, suffix] : kDependencyFolders)
    if (n.ends_with(suffix) && n.size() > std::string_view(suffix).size()) return true;
  return false;
}

// Whether the configuration folder open at dir turns the unit on: an entry
// of its name in one of the targets' folders, or a link under one of its
// aliases. A dependency folder that is a link is someone else's.
bool TurnedOnIn(int dir, const std::string& unit, const std::vector<std::string>& aliases) {
  if (dir < 0) return false;
  for (const std::string& a : aliases)
    if (IsLink(dir, a)) return true;
  for (const std::string& n : NamesIn(HeldFolder(::dup(dir)))) {
    if (!IsDependencyFolder(n)) continue;
    HeldFolder deps(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (deps.get() >= 0 && ::fstatat(deps.get(), unit.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  }
  return false;
}

struct UnitFile {
  std::string name, path;
  bool own = false;
  UnitKeys keys;
};

// One folder of units, held open: the user's reached from the home, the
// system's by path.
struct UnitFolder {
  std::string path;
  std::optional<HeldFolder> held;  // empty when the folder is missing or not to be trusted
  bool own = false;
  int fd() const { return held ? held->get() : -1; }
};

UnitFolder OpenFolder(const std::string& path, bool own) {
  UnitFolder f;
  f.path = path;
  f.own = own;
  if (path.empty()) return f;
  if (own) {
    if (auto h = OpenUserFolder(path)) f.held = std::move(*h);
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) f.held = HeldFolder(fd);
  }
  return f;
}

// Every unit of a kind the page lists, found where the user manager would
// find it first; a masked unit (a link to /dev/null, or an empty file) is
// none, and a name that is an alias of another unit is not a unit of its own.
std::vector<UnitFile> FindUnits(const std::vector<const UnitFolder*>& folders) {
  std::vector<UnitFile> out;
  std::set<std::string> seen;
  for (const UnitFolder* folder : folders) {
    const UnitFolder& f = *folder;
    if (f.fd() < 0) continue;
    for (const std::string& name : NamesIn(HeldFolder(::dup(f.fd())))) {
      if (!KnownKind(name) || name.find('@') != std::string::npos || seen.contains(name)) continue;
      if (IsLink(f.fd(), name)) {
        auto to = LinkTarget(f.fd(), name);
        if (!to) continue;
        if (*to == "/dev/null") {
          seen.insert(name);
          continue;
        }
        if (to->substr(to->rfind('/') + 1) != name) continue;
      }
      std::optional<std::string> text =
          f.own ? ReadSmallIn(*f.held, name, true, kMaxUnitBytes)
                : ReadSmallOpened(::openat(f.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY),
                                  kMaxUnitBytes);
      if (!text) continue;
      seen.insert(name);
      if (base::TrimSpace(*text).empty()) continue;
      out.push_back({name, base::JoinPath(f.path, name), f.own, ParseUnitFile(*text)});
    }
  }
  return out;
}

struct Scanned {
  UnitFolder config;  // the user's configuration folder, where their links live
  std::vector<UnitFolder> globalConfig, data;
  std::vector<UnitFile> units;
};

Scanned ScanFolders() {
  Scanned s;
  s.config = OpenFolder(UserConfigUnits(), true);
  for (const std::string& p : SystemConfigUnits()) s.globalConfig.push_back(OpenFolder(p, false));
  s.data.push_back(OpenFolder(UserDataUnits(), true));
  for (const std::string& p : SystemDataUnits()) s.data.push_back(OpenFolder(p, false));
  // The order the user manager searches: the user's configuration, the
  // system's, then the data folders.
  std::vector<const UnitFolder*> order = {&s.config};
  for (const UnitFolder& f : s.globalConfig) order.push_back(&f);
  for (const UnitFolder& f : s.data) order.push_back(&f);
  s.units = FindUnits(order);
  return s;
}

std::optional<UnitFile> FindUnit(const Item& item) {
  for (UnitFile& u : ScanFolders().units)
    if (u.name == item.label && u.path == item.plist) return std::move(u);
  return std::nullopt;
}

// A link named name in the user's folder at path leading to target, made as
// `systemctl --user enable` makes it: the folder is made when missing, and
// the link belongs to the home's owner when a root daemon makes it. A link
// already there leading to the same unit is kept; anything else there is
// left alone and reported.
base::Status MakeLink(const std::string& folder, const std::string& name, const std::string& target) {
  auto dir = OpenUserFolder(folder, true);
  if (!dir) return base::Fail(dir.error());
  const std::string shown = base::JoinPath(folder, name);
  if (::symlinkat(target.c_str(), dir->get(), name.c_str()) != 0) {
    const int e = errno;
    if (e == EEXIST && LinkTarget(dir->get(), name) == target) return {};
    if (e == EEXIST) return base::Fail(shown + " already exists and is not a link to this unit; left alone");
    return base::FailErrno("link " + shown, e);
  }
  struct stat owner {};
  if (::geteuid() == 0 && ::stat(Home().c_str(), &owner) == 0 && owner.st_uid != 0)
    (void)::fchownat(dir->get(), name.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW);
  return {};
}

base::Status RemoveLinkIn(int dir, const std::string& name, const std::string& shown) {
  if (!IsLink(dir, name)) return {};
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return base::FailErrno("remove " + shown, errno);
  return {};
}

// Every link of the user's that turns the unit on: its name in each
// dependency folder, and its aliases. Files that are not links stay.
base::Status RemoveLinks(const UnitFile& u) {
  const std::string folder = UserConfigUnits();
  if (folder.empty()) return base::Fail("the home folder is unknown");
  auto dir = OpenUserFolder(folder);
  if (!dir) {
    if (dir.error().err_no() == ENOENT || dir.error().kind() == base::ErrorKind::kNotFound) return {};
    return base::Fail(dir.error());
  }
  const InstallRules rules = RulesOf(u.name, u.keys);
  base::Status first;
  auto keep = [&](base::Status s) {
    if (!s && first) first = std::move(s);
  };
  for (const std::string& n : NamesIn(*dir)) {
    if (!IsDependencyFolder(n)) continue;
    HeldFolder deps(::openat(dir->get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (deps.get() < 0) continue;
    keep(RemoveLinkIn(deps.get(), u.name, base::JoinPath(folder, n + "/" + u.name)));
    for (const std::string& a : rules.aliases) keep(RemoveLinkIn(deps.get(), a, base::JoinPath(folder, n + "/" + a)));
  }
  for (const std::string& a : rules.aliases) keep(RemoveLinkIn(dir->get(), a, base::JoinPath(folder, a)));
  return first;
}

}  // namespace

UnitKeys ParseUnitFile(const std::string& text) {
  UnitKeys keys;
  std::string section, line, pending;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!pending.empty()) {
      const std::string t(base::TrimSpace(line));
      // A comment inside a continued value is skipped, as systemd does.
      if (t.starts_with('#') || t.starts_with(';')) continue;
      line = pending + " " + t;
      pending.clear();
    }
    if (!line.empty() && line.back() == '\\') {
      pending = line.substr(0, line.size() - 1);
      continue;
    }
    const std::string t(base::TrimSpace(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = t.substr(1, t.size() - 2);
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    std::vector<std::string>& v = keys[section + "." + std::string(base::TrimSpace(t.substr(0, eq)))];
    const std::string value(base::TrimSpace(t.substr(eq + 1)));
    if (value.empty()) {
      v.clear();
    } else {
      v.push_back(value);
    }
  }
  return keys;
}

std::vector<Item> UnitFileItems() {
  std::vector<Item> items;
  const Scanned s = ScanFolders();
  for (const UnitFile& u : s.units) {
    const InstallRules rules = RulesOf(u.name, u.keys);
    const bool mine = TurnedOnIn(s.config.fd(), u.name, rules.aliases);
    bool everyone = false;
    for (const UnitFolder& g : s.globalConfig) everyone = everyone || TurnedOnIn(g.fd(), u.name, rules.aliases);
    const bool on = mine || everyone;
    // A unit without an [Install] section is started by others, never
    // switched on by itself; the system's are listed only when they start.
    if (!on && (!rules.any() || !u.own)) continue;
    Item it;
    it.source = Item::Source::kUnitFile;
    it.label = u.name;
    it.plist = u.path;
    it.program = ExecProgram(u.keys);
    const std::string description = Last(u.keys, "Unit.Description");
    it.name = !description.empty() ? description : u.name.substr(0, u.name.rfind('.'));
    it.scope = u.own ? "user" : "global";
    it.when = UnitWhen(u.name, Last(u.keys, "Service.Restart"));
    it.enabled = on;
    it.missing = ProgramGone(it.program);
    struct stat st {};
    if (::lstat(u.path.c_str(), &st) == 0) it.modified = st.st_mtim.tv_sec;
    if (!u.own && !mine) it.locked = "Turned on for every user";
    items.push_back(std::move(it));
  }
  return items;
}

base::Status UnitFileSetEnabled(const Item& item, bool enable) {
  std::optional<UnitFile> u = FindUnit(item);
  if (!u) return base::Fail("that unit is gone; refresh the list", base::ErrorKind::kNotFound);
  if (!enable) return RemoveLinks(*u);
  const std::string folder = UserConfigUnits();
  if (folder.empty()) return base::Fail("the home folder is unknown");
  const InstallRules rules = RulesOf(u->name, u->keys);
  if (!rules.any())
    return base::Fail(u->name + " has no [Install] section: other units start it, it can\u2019t be turned on by itself");
  for (const auto& [deps, name] : rules.links)
    if (auto s = MakeLink(base::JoinPath(folder, deps), name, u->path); !s) return s;
  for (const std::string& a : rules.aliases)
    if (auto s = MakeLink(folder, a, u->path); !s) return s;
  return {};
}

base::Status UnitFileRemove(const Item& item) {
  if (item.scope != "user") return base::Fail("only your own units can be removed; turn this one off instead");
  std::optional<UnitFile> u = FindUnit(item);
  if (!u || !u->own) return base::Fail("only your own units can be removed; turn this one off instead");
  if (auto s = RemoveLinks(*u); !s) return s;
  if (auto s = RemoveUserFile(u->path); !s && s.error().err_no() != ENOENT) return s;
  return {};
}

// The program as written: a path is looked up exactly as the system would
// resolve it when starting the job, never cleaned and never under the
// system root, so "/Applications/Gone.app/../../bin/sh" is missing exactly
// when Gone.app is gone.
bool ProgramGone(const std::string& program) {
  if (program.empty() || program[0] != '/') return false;
  struct stat st;
  return ::stat(program.c_str(), &st) != 0 && errno == ENOENT;
}


}  // namespace halvora::startup
