// The leftover scan: each Library place's entries whose identifier belongs
// to no installed app or vendor, untouched for 30 days, not in use.
#include "appclean/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <map>

#include "appclean/places.h"
#include "base/files.h"
#include "base/log.h"
#include "devclean/disk_size.h"
#include "devclean/freed.h"

namespace halvora::appclean {
namespace {

// The set of every vendor part of every installed identifier; any entry that shares one of these
// parts is treated as that vendor's and never offered.
std::set<std::string> VendorWords(const std::set<std::string>& installed) {
  std::set<std::string> words;
  for (const std::string& id : installed) {
    for (std::string& v : vendorParts(id)) words.insert(std::move(v));
  }
  return words;
}

}  // namespace

// Returns 0 when p cannot be lstat'ed. Links are judged by their own time. For a folder it is the
// largest mtime among the folder and its direct entries, not deeper ones.
int64_t newest(const base::Context& ctx, const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  int64_t t = MTime(st);
  if (!S_ISDIR(st.st_mode)) return t;
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return t;
  base::KeepAccessTime(::dirfd(d));
  int seen = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The 2002nd entry stops the loop, so at most 2001 entries are examined; a cancelled context
    // also stops early with the time seen so far.
    if (++seen > 2001 || ctx.Done()) break;
    struct stat est {};
    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) t = std::max(t, MTime(est));
  }
  ::closedir(d);
  return t;
}

// Uses Program, or else the first ProgramArguments entry. A missing or relative program gives
// false, so such agents are kept. stat follows links, and only ENOENT or ENOTDIR count as missing,
// so a permission error keeps the agent too.
bool agentProgramMissing(const std::string& plistPath) {
  std::string prog = plistValue(plistPath, "Program");
  if (prog.empty()) prog = plistValue(plistPath, "ProgramArguments.0");
  if (prog.empty() || prog.front() != '/') return false;
  struct stat st {};
  return ::stat(prog.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::optional<std::vector<Leftover>> ScanLeftovers(const base::Context& ctx, const std::vector<App>& apps,
                                                   const std::vector<std::string>& running,
                                                   const std::set<std::string>& skipPaths) {
  // Without a full list of installed apps nothing is offered, because an installed app's data
  // would look left behind.
  auto installed = installedBundleIDs(ctx, apps);
  if (!installed) {
    base::Logf("app leftovers: none offered, the installed apps are unknown: %s", installed.error().what());
    if (ctx.Done()) return std::nullopt;
    return std::vector<Leftover>{};
  }
  std::set<std::string> vendors = VendorWords(*installed);
  // Entries whose newest time is after now minus 30 days are skipped; a time exactly at the cutoff
  // counts as stale.
  int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - kStaleSeconds;

  std::vector<Leftover> groups;
  std::map<std::string, size_t> byKey;
  std::set<std::string> seen;
  for (const LeftoverPlace& place : leftoverPlaces()) {
    if (place.dir.empty()) continue;
    DIR* d = ::opendir(place.dir.c_str());
    if (d == nullptr) continue;
    base::KeepAccessTime(::dirfd(d));
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    // Names are sorted so that groups, item order and first-seen keys do not depend on readdir
    // order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (ctx.Done()) return std::nullopt;
      auto id = leftoverID(place, name);
      if (!id || !isReverseDNS(*id)) continue;
      std::string l = Lower(*id);
      // The set holds lower-cased identifiers, so the comparison uses the lower-cased form.
      if (isSkippedID(l) || installed->contains(l)) continue;
      std::vector<std::string> parts = vendorParts(l);
      if (std::any_of(parts.begin(), parts.end(), [&](const std::string& v) { return vendors.contains(v); })) {
        continue;
      }
      std::string p = ChildPath(place.dir, name);
      // seen keeps a path found through two places, such as the two HTTPStorages entries, from
      // being counted twice.
      if (p.empty() || skipPaths.contains(p) || !seen.insert(p).second) continue;
      struct stat st {};
      // Links are never leftovers, so removal cannot reach their targets.
      if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (place.kind == "agent" && !agentProgramMissing(p)) continue;
      int64_t t = newest(ctx, p);
      if (t > cutoff) continue;
      if (RunsInside(running, p)) continue;
      // What removing it gives back: blocks, and nothing for a file whose
      // other name stays elsewhere.
      int64_t bytes = S_ISDIR(st.st_mode) ? devclean::FreeableSize(ctx, p, true) : devclean::FreeableBytes(st);

      // The group key is the first vendor part, or the whole lower-cased identifier when there is
      // none: "com.ab.x-tool-app" has none (com is generic, ab is short) and is grouped under
      // itself.
      std::string key = parts.empty() ? l : parts.front();
      // byKey maps a key to its index in groups, so the first entry with a key creates the group
      // and later ones join it.
      auto [it, fresh] = byKey.try_emplace(key, groups.size());
      if (fresh) groups.push_back(Leftover{.ID = key, .Name = guessName(key)});
      Leftover& g = groups[it->second];
      // Bundles keeps each identifier once, in its original case.
      if (std::find(g.Bundles.begin(), g.Bundles.end(), *id) == g.Bundles.end()) g.Bundles.push_back(*id);
      g.Items.push_back(LeftoverItem{.Path = p, .Kind = place.kind, .Bytes = bytes});
      g.Bytes += bytes;
      g.Modified = std::max(g.Modified, t);
    }
  }
  for (Leftover& g : groups) {
    // Items are ordered largest first, keeping sorted-name order among equal sizes; groups are
    // ordered by total bytes, with ties broken by ID.
    std::stable_sort(g.Items.begin(), g.Items.end(),
                     [](const LeftoverItem& a, const LeftoverItem& b) { return a.Bytes > b.Bytes; });
    std::sort(g.Bundles.begin(), g.Bundles.end());
  }
  std::sort(groups.begin(), groups.end(), [](const Leftover& a, const Leftover& b) {
    return a.Bytes != b.Bytes ? a.Bytes > b.Bytes : a.ID < b.ID;
  });
  return groups;
}

}  // namespace halvora::appclean
