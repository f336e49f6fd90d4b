// The desktop opener here is xdg-open. The name "open" is deliberately not
// used: on Debian it is an alternative that may well be openvt, which would
// start the argument as a program on a virtual console.
#include "macos/opener.h"

#include "cmdrun/runner.h"
#include "macos/platform.h"

namespace halvora::macos {
namespace {

base::Status StartOpener(const std::string& target) {
  auto platform = CurrentPlatform();
  auto tool = platform->find_tool("xdg-open");
  if (!tool) return base::Fail(tool.error());
  return platform->runner->Start({.argv = {*tool, target}});
}

}  // namespace

base::Status OpenInFinder(const std::string& path) { return StartOpener(path); }
base::Status OpenURL(const std::string& url) { return StartOpener(url); }

}  // namespace halvora::macos
