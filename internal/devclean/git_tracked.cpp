// A failure is "unknown", not "untracked": git refuses another user's
// repository ("dubious ownership"), may be missing or may hang on a slow
// disk, and reading any of those as "untracked" would offer, and let the
// auto-clean delete, a committed folder with its uncommitted edits.
#include "devclean/git_tracked.h"

#include <chrono>
#include <mutex>

namespace halvora::devclean {

Tracked GitTracked(const base::Context& ctx, cmdrun::Runner& runner, const std::string& repo,
                   const std::string& rel) {
  static std::mutex oneAtATime;
  cmdrun::Command cmd;
  // --literal-pathspecs: a folder whose name starts with ":" is a name,
  // not pathspec magic.
  cmd.argv = {cmdrun::ToolPath("git"), "--literal-pathspecs", "-C", repo, "ls-files", "--", rel};
  cmd.timeout = std::chrono::seconds(10);
  std::lock_guard lock(oneAtATime);
  if (ctx.Done()) return Tracked::kUnknown;
  auto out = runner.Run(cmd, ctx.stop);
  if (!out || !out->ok()) return Tracked::kUnknown;
  for (char c : out->out)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return Tracked::kYes;
  return Tracked::kNo;
}

}  // namespace halvora::devclean
