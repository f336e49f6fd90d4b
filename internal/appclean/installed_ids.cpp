// Which bundle identifiers are installed now. On a Mac Spotlight knows every
// app wherever it lies; where no mdfind exists the Applications folders are
// the whole answer. Either way a failed answer is an error, never a shorter
// list: the leftover scan takes every identifier not in it for a deleted
// app's.
#include <unistd.h>

#include <cctype>
#include <chrono>

#include "base/text.h"
#include "appclean/inventory.h"
#include "appclean/leftovers.h"
#include "appclean/places.h"
#include "cmdrun/runner.h"

namespace halvora::appclean {
namespace {

constexpr size_t kMaxLine = 1 << 20;

base::Status SpotlightIDs(const base::Context& ctx, std::set<std::string>& ids) {
  cmdrun::Command c;
  c.argv = {cmdrun::ToolPath("/usr/bin/mdfind"), "-attr", "kMDItemCFBundleIdentifier",
            "kMDItemContentType == 'com.apple.application-bundle' || kMDItemContentType == "
            "'com.apple.application-file' || kMDItemContentType == 'com.apple.systempreference.prefpane'"};
  c.timeout = std::chrono::seconds(20);
  auto r = cmdrun::DefaultRunner()->Run(c, ctx.stop);
  if (!r) return base::Fail(r.error().Wrap("mdfind"));
  if (!r->ok()) return base::Fail(r->AsStatus().error().Wrap("mdfind"));
  constexpr std::string_view kKey = "kMDItemCFBundleIdentifier = ";
  std::string_view out = r->out;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // A line this long is no answer mdfind gives; the rest cannot be trusted.
    if (line.size() > kMaxLine) return base::Fail("mdfind: a line of its answer is too long");
    if (auto at = line.rfind(kKey); at != std::string_view::npos) {
      std::string_view v = base::TrimSpace(line.substr(at + kKey.size()));
      if (!v.empty() && v != "(null)") ids.insert(Lower(v));
    }
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return {};
}

// The stand-in for Spotlight is the Applications folders' own bundles
// (added for every platform below); it fails only when none can be read.
base::Status FoldersReadable() {
  for (const std::string& root : AppRoots()) {
    if (listNames(root)) return {};
  }
  return base::Fail("no Applications folder can be read");
}

}  // namespace

base::Result<std::set<std::string>> installedBundleIDs(const base::Context& ctx, const std::vector<App>& apps) {
  std::set<std::string> ids;
  for (const App& a : apps) {
    if (!a.BundleID.empty()) ids.insert(Lower(a.BundleID));
  }
  std::string mdfind = cmdrun::ToolPath("/usr/bin/mdfind");
  auto st = ::access(mdfind.c_str(), X_OK) == 0 ? SpotlightIDs(ctx, ids) : FoldersReadable();
  if (!st) return base::Fail(st.error());
  for (const std::string& p : findApps()) {
    std::string id = bundleID(p);
    if (!id.empty()) ids.insert(Lower(id));
  }
  return ids;
}

}  // namespace halvora::appclean
