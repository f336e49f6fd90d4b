// Removing leftover groups. The list comes from a scan that may be minutes
// old, so every item is judged again just before it goes: an app installed
// since, a file used since, a program started from it or an entry swapped
// for a link keeps it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "appclean/leftovers.h"
#include "appclean/places.h"
#include "base/running_programs.h"
#include "cmdrun/runner.h"
#include "devclean/removal.h"
#include "macos/processes.h"

namespace halvora::appclean {
namespace {

// Returns the text after the last slash. With no slash, npos + 1 wraps to 0 and the whole string
// comes back.
std::string LastElement(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// A snapshot of installed apps, their vendor parts, running executables and files in use, taken
// once per RemoveLeftovers call. Check measures every item against it without reading these again.
struct Judge {
  std::vector<LeftoverPlace> places = leftoverPlaces();
  std::set<std::string> installed;
  std::set<std::string> vendors;
  std::vector<std::string> running;
  macos::FilesInUse use;
  // Seconds since the epoch; an item whose newest time is later than this counts as used since the
  // scan.
  int64_t cutoff = 0;

  // Empty when the item still is a leftover; else why it is kept.
  std::string Check(const LeftoverItem& item) const {
    std::string id;
    // The ID comes from a place that matches the item's kind, is its direct parent and yields a
    // reverse-DNS name. When several places match, the last one wins.
    for (const LeftoverPlace& pl : places) {
      if (pl.kind != item.Kind || !IsDirectChild(pl.dir, item.Path)) continue;
      if (auto got = leftoverID(pl, LastElement(item.Path)); got && isReverseDNS(*got)) id = *got;
    }
    if (id.empty()) return "not a leftover place, kept";
    std::string l = Lower(id);
    bool vendorInstalled = false;
    // The item is also kept when any vendor part of its ID matches one taken from an installed
    // app's ID.
    for (const std::string& v : vendorParts(l)) vendorInstalled = vendorInstalled || vendors.contains(v);
    if (isSkippedID(l) || installed.contains(l) || vendorInstalled) return "its app is installed, kept";
    struct stat st {};
    // lstat is used rather than stat, so a link is seen as the link itself and caught by the check
    // below.
    if (::lstat(item.Path.c_str(), &st) != 0) return {};  // gone already: nothing to keep
    if (S_ISLNK(st.st_mode)) return "became a link, kept";
    if (newest({}, item.Path) > cutoff) return "used since the scan, kept";
    if (RunsInside(running, item.Path)) return "in use, kept";
    if (const macos::ProcessUse* p = use.UserOf(item.Path)) {
      return "in use by " + p->name + ", pid " + std::to_string(p->pid) + ", kept";
    }
    return {};
  }
};

// Reads the agent's Label and asks launchctl to boot it out of the user's GUI domain, waiting at
// most 20 seconds. With no label there is nothing to do, and the result is ignored, so removal
// goes on either way.
void BootOut(const std::string& plistPath) {
  std::string label = plistValue(plistPath, "Label");
  if (label.empty()) return;
  cmdrun::Command c;
  c.argv = {cmdrun::ToolPath("/bin/launchctl"), "bootout",
            "gui/" + std::to_string(::getuid()) + "/" + label};
  c.timeout = std::chrono::seconds(20);
  (void)cmdrun::DefaultRunner()->Run(c);
}

}  // namespace

LeftoverRemoval RemoveLeftovers(const std::vector<Leftover>& list, const std::vector<std::string>& ids,
                                const devclean::Job& j) {
  LeftoverRemoval out;
  std::vector<const Leftover*> chosen;
  int64_t planned = 0;
  for (const Leftover& g : list) {
    // Groups are picked by ID in the list's order, and planned sums their byte counts for progress
    // reporting.
    if (std::find(ids.begin(), ids.end(), g.ID) == ids.end()) continue;
    chosen.push_back(&g);
    planned += g.Bytes;
  }
  j.Plan(static_cast<int64_t>(chosen.size()), planned);
  if (chosen.empty()) return out;

  Judge judge;
  auto installed = installedBundleIDs({}, {});
  // Every check depends on the installed set, so without it the whole removal stops before
  // touching anything.
  if (!installed) {
    out.errs.push_back("couldn't tell which apps are installed, so nothing was removed (" +
                       installed.error().message() + ")");
    return out;
  }
  judge.installed = std::move(*installed);
  for (const std::string& id : judge.installed) {
    for (std::string& v : vendorParts(id)) judge.vendors.insert(std::move(v));
  }
  judge.running = base::RunningExecutables();
  judge.use = macos::ReadFilesInUse();
  judge.cutoff = static_cast<int64_t>(std::time(nullptr)) - kStaleSeconds;
  std::string agents = LibraryDir("LaunchAgents");

  for (const Leftover* g : chosen) {
    j.Begin(g->Name, g->Bytes);
    int64_t freed = 0;
    bool complete = true;
    for (const LeftoverItem& item : g->Items) {
      // A kept item is reported with its reason and marks the group incomplete; the group's
      // remaining items are still tried.
      if (std::string why = judge.Check(item); !why.empty()) {
        out.errs.push_back(LastElement(item.Path) + ": " + why);
        complete = false;
        continue;
      }
      if (!agents.empty() && IsDirectChild(agents, item.Path)) BootOut(item.Path);
      devclean::Released got;
      auto st = devclean::RemoveTracked(item.Path, j, &got, &judge.use.held);
      freed += got.freed;
      out.pending += got.pending;
      if (!st) {
        out.errs.push_back(LastElement(item.Path) + ": " + st.error().message());
        complete = false;
        continue;
      }
    }
    out.freed += freed;
    // A group's ID is reported as removed only when every item went, but its freed bytes are
    // counted either way.
    if (complete) out.removed.push_back(g->ID);
  }
  return out;
}

}  // namespace halvora::appclean
