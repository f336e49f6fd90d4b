// The runner every Docker and Xcode command goes through. Tools get a fixed
// search path rather than the daemon's, which under a launch agent is too
// short to find a per-user Docker install.
#include <algorithm>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "devclean/home.h"
#include "devclean/system_root.h"
#include "devtools/shared.h"

namespace halvora::devtools {

std::function<std::string()> home = devclean::SystemHome;

std::string homePlace(std::string_view rel) {
  std::string h = home ? home() : std::string();
  if (h.empty() || h.front() != '/') return {};
  return base::JoinPath(h, rel);
}

std::vector<std::string> toolFolders() {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (!p.empty()) out.push_back(std::move(p));
  };
  add(devclean::UnderSystemRoot("/opt/homebrew/bin"));
  add(devclean::UnderSystemRoot("/usr/local/bin"));
  add(homePlace(".docker/bin"));
  add(homePlace(".orbstack/bin"));
  add(devclean::UnderSystemRoot("/Applications/Docker.app/Contents/Resources/bin"));
  for (const char* p : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) add(devclean::UnderSystemRoot(p));
  // Under a stand-in system root the machine's own programs (the shell's
  // cat, a tool's helpers) are still the ones to run.
  for (const char* p : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (std::find(out.begin(), out.end(), p) == out.end()) add(p);
  }
  return out;
}

std::string toolPath() {
  std::string path;
  for (const auto& f : toolFolders()) {
    if (!path.empty()) path += ':';
    path += f;
  }
  return path;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

ToolRun run(const base::Context& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& env,
            const std::string& program, const std::vector<std::string>& args) {
  base::Context bounded = ctx.WithTimeout(timeout);
  ToolRun r;
  if (bounded.Done()) {
    r.status = base::Fail("timed out", base::ErrorKind::kTimeout);
    return r;
  }
  cmdrun::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env.push_back("PATH=" + toolPath());
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*bounded.Remaining());
  cmd.timeout = std::max(left, std::chrono::milliseconds(1));

  auto res = cmdrun::DefaultRunner()->Run(cmd, ctx.stop);
  std::string message;
  bool timedOut = bounded.Done();
  if (res) {
    r.out = std::move(res->out);
    if (res->ok()) return r;
    message = trimSpace(res->err);
    timedOut = timedOut || res->timed_out;
    if (message.empty()) message = res->Describe();
  } else {
    message = res.error().message();
  }
  if (timedOut) {
    r.status = base::Fail("timed out", base::ErrorKind::kTimeout);
  } else {
    r.status = base::Fail(message);
  }
  return r;
}

}  // namespace halvora::devtools
