// Listing the background items of the three launchd folders.
#include "startup/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/platform_kind.h"
#include "devclean/system_root.h"
#include "plist/reader.h"
#include "startup/describe.h"
#include "startup/home_files.h"
#include "startup/launchctl.h"
#include "startup/launchctl_text.h"
#include "startup/linux_items.h"
#include "startup/unit_files.h"

namespace halvora::startup {

// Places calls this on every scan. An unset function, an empty answer or a path not starting with
// '/' leaves the user's LaunchAgents folder out, so a relative home is never read against the
// working directory.
std::function<std::string()> home = [] { return base::HomeDir(); };

namespace {

constexpr std::string_view kPlistSuffix = ".plist";
// A launch agent's property list is a few kilobytes; a larger file is none.
constexpr size_t kMaxPlistBytes = 1 << 20;

std::vector<std::string> PlistNames(std::vector<std::string> names) {
  // The suffix test is exact and case-sensitive: "a.plist" stays, while "a.PLIST" and "a.txt" are
  // dropped.
  std::erase_if(names, [](const std::string& n) { return !n.ends_with(kPlistSuffix); });
  return names;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Tries Program, then the first element of ProgramArguments when that is a string, then
// BundleProgram. An empty ProgramArguments array, or one led by a non-string, falls through, and
// the answer is empty when nothing applies.
std::string ProgramOf(const nlohmann::json& doc) {
  std::string p = str(doc, "Program");
  if (p.empty()) {
    auto it = doc.find("ProgramArguments");
    if (it != doc.end() && it->is_array() && !it->empty() && (*it)[0].is_string()) p = (*it)[0].get<std::string>();
  }
  if (p.empty()) p = str(doc, "BundleProgram");
  return p;
}

// Holds the per-scan launchctl answers, keyed by label: pids from list, and the disabled overrides
// of the user's GUI domain and of the system domain.
struct LaunchdState {
  std::map<std::string, int64_t> running;
  std::map<std::string, bool> userDisabled, systemDisabled;
};

}  // namespace

std::vector<Place> Places() {
  std::vector<Place> places;
  const std::string h = home ? home() : std::string();
  if (!h.empty() && h[0] == '/') places.push_back({base::JoinPath(h, "Library/LaunchAgents"), "user"});
  for (auto [folder, scope] : {std::pair{"/Library/LaunchAgents", "global"}, {"/Library/LaunchDaemons", "system"}}) {
    std::string f = devclean::UnderSystemRoot(folder);
    if (!f.empty()) places.push_back({f, scope});
  }
  return places;
}

cmdrun::Runner& RunnerOf(const Deps& deps) { return deps.runner ? *deps.runner : *cmdrun::DefaultRunner(); }

devclean::AdminPrompt& AdminOf(const Deps& deps) {
  if (deps.admin) return *deps.admin;
  static const std::shared_ptr<devclean::AdminPrompt> prompt = devclean::DefaultAdminPrompt();
  return *prompt;
}

std::vector<Item> Scan(const base::Context& ctx, const Deps& deps) {
  cmdrun::Runner& runner = RunnerOf(deps);
  LaunchdState ld;
  // These are read once, before any folder is walked, so each item needs only a map lookup; system
  // items alone ask launchctl again, with one print each.
  ld.running = ParseList(LaunchctlRead(ctx, runner, {"list"}));
  ld.userDisabled = ParseDisabled(LaunchctlRead(ctx, runner, {"print-disabled", gui()}));
  ld.systemDisabled = ParseDisabled(LaunchctlRead(ctx, runner, {"print-disabled", "system"}));

  std::vector<Item> items;
  for (const Place& place : Places()) {
    // The user's own folder is read through its descriptor, reached from
    // the home: a LaunchAgents folder that is a link holds nothing of theirs.
    std::optional<HeldFolder> mine;
    if (place.scope == "user") {
      auto held = OpenUserFolder(place.folder);
      // If the user's folder cannot be opened from the home, the whole place is skipped rather
      // than read by path.
      if (!held) continue;
      mine = std::move(*held);
    }
    std::vector<std::string> entries = PlistNames(mine ? NamesIn(*mine) : base::DirNames(place.folder));
    for (const std::string& entry : entries) {
      const std::string path = place.folder + "/" + entry;
      // Starts as a failure, so a file in the user's folder that is too large or unreadable, where
      // doc is never assigned, is dropped at the check below.
      base::Result<nlohmann::json> doc = base::Fail("unreadable");
      if (mine) {
        if (auto text = ReadSmallIn(*mine, entry, true, kMaxPlistBytes)) doc = plist::Parse(*text);
      } else {
        doc = plist::ReadFile(path);
      }
      if (!doc || !doc->is_object()) continue;

      Item it;
      it.label = str(*doc, "Label");
      // A file holding only an empty dictionary is still listed, named after its file:
      // "leftover-xml.plist" gives "leftover-xml". A non-empty dictionary with no usable label is
      // dropped by the next check.
      const bool empty_leftover = it.label.empty() && doc->empty();
      if (empty_leftover) it.label = entry.substr(0, entry.size() - kPlistSuffix.size());
      if (it.label.empty() || it.label.starts_with("com.apple.")) continue;

      it.plist = path;
      it.program = ProgramOf(*doc);
      it.name = owner(it.label, it.program, *doc);
      it.scope = place.scope;
      it.when = when(*doc);
      struct stat st;
      // lstat reads the entry itself, so a plist that is a link reports the link's time; on
      // failure modified stays 0.
      if (::lstat(path.c_str(), &st) == 0) it.modified = st.st_mtim.tv_sec;
      it.admin = place.scope == "system";

      it.missing = ProgramGone(it.program);
      if (empty_leftover) {
        it.missing = true;
        it.when = "Empty, does nothing";
      }
      // Removing a global item runs as administrator, so a missing global item needs the prompt
      // too.
      if (it.missing && place.scope == "global") it.admin = true;

      auto disabled = doc->find("Disabled");
      // The Disabled key counts only as a real boolean, so a string 'yes' leaves the item on. A
      // launchctl override for the label, when present, replaces this value either way.
      bool off = disabled != doc->end() && disabled->is_boolean() && disabled->get<bool>();
      if (place.scope == "system") {
        if (auto d = ld.systemDisabled.find(it.label); d != ld.systemDisabled.end()) off = d->second;
        it.pid = ParsePid(LaunchctlRead(ctx, runner, {"print", "system/" + it.label}));
      } else {
        if (auto d = ld.userDisabled.find(it.label); d != ld.userDisabled.end()) off = d->second;
        if (auto r = ld.running.find(it.label); r != ld.running.end()) it.pid = r->second;
      }
      it.running = it.pid > 0;
      it.enabled = !off;
      if (it.label.starts_with("com.halvora.")) it.locked = "Halvora\u2019s own service";
      items.push_back(std::move(it));
    }
  }

  // This platform's own startup places, beside launchd's.
  if (base::OnLinux()) {
    for (Item& it : AutostartItems()) items.push_back(std::move(it));
    // Autostart entries are added even after cancellation; only the systemd query, which runs
    // commands, is skipped once ctx is done.
    if (!ctx.Done())
      for (Item& it : SystemdUserItems(ctx, runner)) items.push_back(std::move(it));
  }

  // Missing items come first. Names are then compared lowercased, then exactly, then by label and
  // path, so the order is total. Example: "foo" < "gone" among missing items, and "off" < "on" <
  // "sys" among present ones.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.missing != b.missing) return a.missing;
    std::string la = Lower(a.name), lb = Lower(b.name);
    if (la != lb) return la < lb;
    if (a.name != b.name) return a.name < b.name;
    if (a.label != b.label) return a.label < b.label;
    return a.plist < b.plist;
  });
  return items;
}

}  // namespace halvora::startup
