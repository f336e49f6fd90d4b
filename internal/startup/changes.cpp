// Switching an item on or off and removing a left-behind one. A change
// trusts nothing but a fresh scan: the request's path must be one of the
// scanned property lists exactly as listed.
#include "base/log.h"
#include "startup/home_files.h"
#include "startup/launchctl.h"
#include "startup/launchctl_text.h"
#include "startup/linux_items.h"
#include "startup/scan.h"
#include "startup/unit_files.h"

namespace halvora::startup {
namespace {

base::Result<Item> find(const base::Context& ctx, const std::string& plist, const Deps& deps) {
  for (Item& it : Scan(ctx, deps)) {
    if (it.plist != plist) continue;
    if (!it.locked.empty()) return base::Fail(it.locked + " can\u2019t be changed here");
    // Only a label of this shape is ever placed in an administrator script.
    if (it.source == Item::Source::kLaunchd && !SafeLabel(it.label)) return base::Fail("unexpected label");
    return std::move(it);
  }
  return base::Fail("that item is gone; refresh the list", base::ErrorKind::kNotFound);
}

base::Status AsAdmin(const Deps& deps, const std::string& script, const std::string& prompt) {
  auto s = AdminOf(deps).Run(script, prompt);
  if (!s && s.error().Is(devclean::ErrCancelled)) return base::Fail(devclean::ErrCancelled);
  return s;
}

std::string Tool(const char* path) { return devclean::shellQuote(cmdrun::ToolPath(path)); }

}  // namespace

base::Status SetEnabled(const base::Context& ctx, const std::string& plist, bool enable, const Deps& deps) {
  auto it = find(ctx, plist, deps);
  if (!it) return base::Fail(it.error());
  if (it->source == Item::Source::kAutostart) return AutostartSetEnabled(*it, enable);
  if (it->source == Item::Source::kSystemdUser) return SystemdSetEnabled(ctx, RunnerOf(deps), *it, enable);
  if (it->source == Item::Source::kUnitFile) return UnitFileSetEnabled(*it, enable);
  const std::string lc = Tool("/bin/launchctl");

  if (it->scope == "system") {
    // The script ends with the status of enable or disable ("|| exit" keeps
    // the failing command's status), so a refused switch is never reported
    // as done; loading or unloading afterwards stays best effort.
    std::string script =
        enable ? base::Sprintf("%s enable system/%s || exit; %s bootstrap system %s 2>/dev/null; exit 0", lc.c_str(),
                               it->label.c_str(), lc.c_str(), devclean::shellQuote(it->plist).c_str())
               : base::Sprintf("%s disable system/%s || exit; %s bootout system/%s 2>/dev/null; exit 0", lc.c_str(),
                               it->label.c_str(), lc.c_str(), it->label.c_str());
    std::string prompt = base::Sprintf("Halvora wants to %s the background item \u201c%s\u201d (%s).",
                                       enable ? "turn on" : "turn off", it->name.c_str(), it->label.c_str());
    return AsAdmin(deps, script, prompt);
  }

  cmdrun::Runner& runner = RunnerOf(deps);
  const std::string target = gui() + "/" + it->label;
  if (enable) {
    if (auto s = LaunchctlChange(ctx, runner, {"enable", target}); !s) return s;
    (void)LaunchctlChange(ctx, runner, {"bootstrap", gui(), it->plist});
  } else {
    if (auto s = LaunchctlChange(ctx, runner, {"disable", target}); !s) return s;
    (void)LaunchctlChange(ctx, runner, {"bootout", target});
  }
  return {};
}

base::Status Remove(const base::Context& ctx, const std::string& plist, const Deps& deps) {
  auto it = find(ctx, plist, deps);
  if (!it) return base::Fail(it.error());
  if (!it->missing) return base::Fail("only items whose program is gone can be removed; turn this one off instead");
  if (it->source == Item::Source::kAutostart) return AutostartRemove(*it);
  if (it->source == Item::Source::kSystemdUser) return SystemdRemove(ctx, RunnerOf(deps), *it);
  if (it->source == Item::Source::kUnitFile) return UnitFileRemove(*it);

  if (it->scope == "user") {
    (void)LaunchctlChange(ctx, RunnerOf(deps), {"bootout", gui() + "/" + it->label});
    // The entry itself goes, through its folder reached from the home: a
    // property list that is a link loses the link, never what it points
    // at, and a LaunchAgents folder made a link removes nothing.
    return RemoveUserFile(it->plist);
  }

  // Global and system items go only through the administrator prompt, also
  // when the daemon itself runs as root.
  const std::string domain = it->scope == "global" ? gui() : std::string("system");
  std::string script =
      base::Sprintf("%s bootout %s/%s 2>/dev/null; %s -f -- %s", Tool("/bin/launchctl").c_str(), domain.c_str(),
                    it->label.c_str(), Tool("/bin/rm").c_str(), devclean::shellQuote(it->plist).c_str());
  std::string prompt = base::Sprintf(
      "Halvora wants to remove \u201c%s\u201d, a background item left behind by a deleted app.", it->name.c_str());
  return AsAdmin(deps, script, prompt);
}

}  // namespace halvora::startup
