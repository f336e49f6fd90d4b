// launchctl runs through the command runner.
#include "base/text.h"
#include "startup/launchctl.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace halvora::startup {
namespace {

// Cap for change commands; it is cut down to the caller's remaining time when a deadline is
// nearer, while reads pass no cap of their own.
constexpr std::chrono::milliseconds kChangeTimeout{20000};

// The timeout is the smaller of limit and the context's remaining time, and a zero limit means the
// remaining time alone. With no deadline, limit stands as given, zero for reads. Example: limit
// 20000 ms with 3.5 s left gives 3500 ms.
cmdrun::Command Build(const base::Context& ctx, std::vector<std::string> args, std::chrono::milliseconds limit) {
  cmdrun::Command c;
  c.argv.push_back(LaunchctlPath());
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  if (auto left = ctx.Remaining()) {
    // A deadline already reached still gets a moment, so the run reports
    // its time-out instead of never starting.
    auto ms = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*left), std::chrono::milliseconds(1));
    limit = limit.count() > 0 ? std::min(limit, ms) : ms;
  }
  c.timeout = limit;
  return c;
}

}  // namespace

// Uses the real user id of this process, not the effective one.
std::string gui() { return "gui/" + std::to_string(::getuid()); }

std::string LaunchctlPath() { return cmdrun::ToolPath("/bin/launchctl"); }

// Nothing runs once the context is done. A run error and a non-zero exit both yield "", so an
// empty answer and a failed read look the same to the caller.
std::string LaunchctlRead(const base::Context& ctx, cmdrun::Runner& runner, std::vector<std::string> args) {
  if (ctx.Done()) return {};
  auto out = runner.Run(Build(ctx, std::move(args), std::chrono::milliseconds(0)), ctx.stop);
  if (!out || !out->ok()) return {};
  return out->out;
}

// There is no done check here: the command still reaches the runner, with at least 1 ms, so the
// caller gets a failure instead of a silent success.
base::Status LaunchctlChange(const base::Context& ctx, cmdrun::Runner& runner, std::vector<std::string> args) {
  auto out = runner.Run(Build(ctx, std::move(args), kChangeTimeout), ctx.stop);
  if (!out) return base::Fail(out.error());
  if (out->ok()) return {};
  std::string msg(base::TrimSpace(out->out + out->err));
  // When both outputs are blank, the runner's own description of the result stands in as the
  // message.
  if (msg.empty()) msg = out->Describe();
  return base::Fail(msg);
}

}  // namespace halvora::startup
