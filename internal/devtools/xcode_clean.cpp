// Deleting the simulators, runtimes and folders the user chose from the
// latest Xcode report. Folders go only when they really lie below
// ~/Library/Developer: a path is checked by its resolved location as well as
// by its text, so a link among its folders cannot lead the removal out.
#include <climits>
#include <cstdlib>
#include <map>

#include "base/files.h"
#include "devclean/removal.h"
#include "devtools/shared.h"
#include "devtools/xcode.h"

namespace halvora::devtools {

namespace {

constexpr const char* kOutside = "outside Xcode’s folders";
constexpr const char* kNoXcode = "Xcode isn’t available";

// Whether path lies below the developer folder, as written and once the
// links above it are resolved. The last element is not resolved: a link
// there is removed as itself.
bool insideDeveloperFolder(const std::string& path) {
  std::string root = homePlace("Library/Developer");
  if (root.empty() || !path.starts_with(root + "/")) return false;
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) return false;
  std::string realRoot = buf;
  std::string real = base::ResolveParents(path);
  return real.starts_with(realRoot == "/" ? realRoot : realRoot + "/") && real != realRoot;
}

}  // namespace

CleanResult CleanXcode(const base::Context& ctx, const Report* last, const std::vector<std::string>& ids,
                       const devclean::Job& j, const Timeouts& t) {
  CleanResult res;
  if (last == nullptr) {
    res.Errors.push_back("scan first");
    return res;
  }
  std::map<std::string, const Item*, std::less<>> items;
  for (const auto& c : last->Categories)
    for (const auto& it : c.Items) items.emplace(it.Id, &it);
  std::string dev = developerDir(ctx, t);
  std::string simctl = dev.empty() ? std::string() : base::JoinPath(dev, "usr/bin/simctl");
  std::vector<std::string> env = {"DEVELOPER_DIR=" + dev};

  const std::vector<std::string> chosen = planChosen(ids, items, j);

  for (const auto& id : chosen) {
    auto found = items.find(id);
    if (found == items.end()) {
      res.Errors.push_back("not in the latest scan, rescan first");
      continue;
    }
    const Item& item = *found->second;
    j.Begin(item.Name, item.Bytes);
    if (!item.Blocked.empty()) {
      res.Errors.push_back(item.Name + ": " + item.Blocked);
      continue;
    }
    base::Status done;
    if (id.starts_with("sim:") && !simctl.empty()) {
      done = run(ctx, t.simDelete, env, simctl, {"delete", id.substr(4)}).status;
    } else if (id.starts_with("runtime:") && !simctl.empty()) {
      done = run(ctx, t.runtimeDelete, env, simctl, {"runtime", "delete", id.substr(8)}).status;
    } else if (id.starts_with("path:")) {
      std::string path = base::CleanPath(std::string_view(id).substr(5));
      if (insideDeveloperFolder(path)) {
        done = devclean::RemoveTracked(path, j);
      } else {
        done = base::Fail(kOutside);
      }
    } else {
      done = base::Fail(kNoXcode);
    }
    if (!done) {
      res.Errors.push_back(item.Name + ": " + done.error().message());
      continue;
    }
    ++res.Removed;
    res.FreedBytes += item.Bytes;
  }
  return res;
}

}  // namespace halvora::devtools
