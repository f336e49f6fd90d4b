// What Xcode keeps on disk: simulators and runtimes as simctl lists them
// (only with a full Xcode selected), then the folders under the home
// folder's Library/Developer.
#include <sys/stat.h>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "devtools/shared.h"
#include "devtools/xcode.h"

namespace halvora::devtools {

std::string developerDir(const base::Context& ctx, const Timeouts& t) {
  // The tool's location goes through cmdrun::ToolPath, which the tests point at a fake
  // xcode-select.
  ToolRun r = run(ctx, t.xcodeSelect, {}, cmdrun::ToolPath("/usr/bin/xcode-select"), {"-p"});
  if (!r.status) return {};
  // The printed folder ends with a newline that is trimmed off before the checks.
  std::string dir(trimSpace(r.out));
  // The command-line tools alone have no simulators.
  if (!dir.starts_with('/') || dir.find(".app/Contents/Developer") == std::string::npos) return {};
  struct stat st;
  // A full Xcode without simctl counts as not selected, which keeps simctl runs from failing
  // later.
  if (::stat(base::JoinPath(dir, "usr/bin/simctl").c_str(), &st) != 0) return {};
  return dir;
}

Report ScanXcode(const base::Context& ctx, const Timeouts& t) {
  Report rep{.Tool = "xcode", .Engine = "Xcode"};
  std::string dev = developerDir(ctx, t);
  std::string library = homePlace("Library/Developer");
  struct stat st;
  // Not installed only when there is neither a usable full Xcode nor an existing Library/Developer
  // folder below the home.
  if (dev.empty() && (library.empty() || ::stat(library.c_str(), &st) != 0)) {
    rep.Reason = "not_installed";
    finish(rep);
    return rep;
  }
  rep.Available = true;
  if (!dev.empty()) {
    std::string simctl = base::JoinPath(dev, "usr/bin/simctl");
    std::vector<std::string> env = {"DEVELOPER_DIR=" + dev};
    // The device listing fills simCount and the runtime listing reads it, so the devices must be
    // listed first.
    std::map<std::string, int> simCount;
    ToolRun devices = run(ctx, t.simctlList, env, simctl, {"list", "devices", "--json"});
    // A failed listing drops only its own category; the scan goes on.
    if (devices.status) {
      if (auto cat = simulatorCategory(ctx, devices.out, simCount)) rep.Categories.push_back(std::move(*cat));
    }
    ToolRun runtimes = run(ctx, t.simctlList, env, simctl, {"runtime", "list", "-j"});
    if (runtimes.status) {
      if (auto cat = runtimeCategory(runtimes.out, simCount)) rep.Categories.push_back(std::move(*cat));
    }
  }
  // Folder categories are gathered whether or not a full Xcode is selected.
  for (auto& cat : folderCategories(ctx)) rep.Categories.push_back(std::move(cat));
  finish(rep);
  return rep;
}

}  // namespace halvora::devtools
