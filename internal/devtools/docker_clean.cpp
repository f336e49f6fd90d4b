// Pruning the categories the user chose from the latest Docker report. Each
// id maps to one fixed prune command; nothing else is ever run, so an id that
// is not in the table cannot turn into a bare `docker` (which succeeds and
// would have its category's bytes counted as freed).
#include <re2/re2.h>

#include <map>
#include <string_view>

#include "devtools/docker.h"
#include "devtools/shared.h"

namespace halvora::devtools {

namespace {

struct Prune {
  std::string_view id;
  std::vector<std::string> args;
};

const std::vector<Prune>& pruneTable() {
  static const std::vector<Prune> kTable = {
      {"images", {"image", "prune", "-a", "-f"}},
      {"volumes", {"volume", "prune", "-a", "-f"}},
      {"containers", {"container", "prune", "-f"}},
      {"build_cache", {"builder", "prune", "-a", "-f"}},
  };
  return kTable;
}

const std::vector<std::string>* pruneArgs(std::string_view id) {
  for (const auto& p : pruneTable())
    if (p.id == id) return &p.args;
  return nullptr;
}

// What the prune says it gave back; scanned when it does not say.
int64_t freedBy(std::string_view out, int64_t scanned) {
  static const RE2 kReclaimed(R"(Total reclaimed space:\s*(.+))");
  std::string text;
  if (!RE2::PartialMatch(out, kReclaimed, &text)) return scanned;
  int64_t n = parseDockerSize(text);
  if (n >= 1) return n;
  if (trimSpace(text).starts_with('0')) return 0;
  return scanned;
}

}  // namespace

CleanResult CleanDocker(const base::Context& ctx, const Report* last, const std::vector<std::string>& ids,
                        const devclean::Job& j, const Timeouts& t) {
  CleanResult res;
  std::string docker = dockerBinary();
  if (docker.empty() || last == nullptr || !last->Available) {
    res.Errors.push_back("Docker isn’t running");
    return res;
  }
  std::map<std::string, const Category*, std::less<>> cats;
  for (const auto& c : last->Categories) cats.emplace(c.Id, &c);

  const std::vector<std::string> chosen = planChosen(ids, cats, j);

  for (const auto& id : chosen) {
    auto it = cats.find(id);
    if (it == cats.end()) {
      res.Errors.push_back(id + ": not in the latest scan, rescan first");
      continue;
    }
    const Category& cat = *it->second;
    j.Begin(cat.Title, cat.Bytes);
    const auto* args = pruneArgs(id);
    if (args == nullptr) {
      res.Errors.push_back(cat.Title + ": Docker has no prune for this category");
      continue;
    }
    ToolRun r = run(ctx, t.dockerPrune, {}, docker, *args);
    // Engines that do not know "-a" for volumes prune them without it.
    if (!r.status && id == "volumes" && r.status.error().message().find("unknown shorthand flag") != std::string::npos) {
      r = run(ctx, t.dockerPrune, {}, docker, {"volume", "prune", "-f"});
    }
    if (!r.status) {
      res.Errors.push_back(cat.Title + ": " + r.status.error().message());
      continue;
    }
    ++res.Removed;
    res.FreedBytes += freedBy(r.out, cat.Bytes);
  }
  return res;
}

}  // namespace halvora::devtools
