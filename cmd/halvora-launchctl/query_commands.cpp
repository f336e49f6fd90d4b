// The sub-commands that read the state (list, print, print-disabled) and the
// two that only switch a label on or off (enable, disable).
#include <string>

#include "commands.h"
#include "job.h"

namespace halvora::launchctl {
namespace {

// Shared by Print for both a missing domain and a missing label. The 113 matches the exit the
// tests expect for a service that cannot be found.
int NotFound(const std::string& label, Io& io) {
  io.err += "Could not find service \"" + label + "\" in domain for port\n";
  return 113;
}

}  // namespace

// Lists only the caller's gui/<uid> domain, so jobs in system never show here. The Status column
// is always 0. Rows follow label order because jobs is a std::map. With no domain, only the header
// is printed.
int List(const std::vector<std::string>& args, State& state, Io& io) {
  if (!args.empty()) {
    io.err += "Usage: launchctl list\n";
    return 64;
  }
  io.out += "PID\tStatus\tLabel\n";
  auto d = state.domains.find("gui/" + std::to_string(io.uid));
  if (d == state.domains.end()) return 0;
  for (const auto& [label, job] : d->second.jobs) {
    // LivePid decides the pid column: a positive pid is printed, and anything else shows as "-".
    pid_t pid = LivePid(job);
    io.out += (pid > 0 ? std::to_string(pid) : std::string("-")) + "\t0\t" + label + "\n";
  }
  return 0;
}

int PrintDisabled(const std::vector<std::string>& args, State& state, Io& io) {
  // Any valid domain is accepted, even one never stored, which prints only the empty braces.
  if (args.size() != 1 || !ValidDomain(args[0])) {
    io.err += "Usage: launchctl print-disabled <domain-target>\n";
    return 64;
  }
  io.out += "disabled services = {\n";
  if (auto d = state.domains.find(args[0]); d != state.domains.end()) {
    // Both values are kept: true prints "disabled" and false prints "enabled". An enable therefore
    // stays visible in this output.
    for (const auto& [label, off] : d->second.disabled) {
      io.out += "\t\"" + label + "\" => " + (off ? "disabled" : "enabled") + "\n";
    }
  }
  io.out += "}\n";
  return 0;
}

int Print(const std::vector<std::string>& args, State& state, Io& io) {
  std::string domain, label;
  if (args.size() != 1 || !SplitTarget(args[0], domain, label)) {
    io.err += "Usage: launchctl print <service-target>\n";
    return 64;
  }
  auto d = state.domains.find(domain);
  if (d == state.domains.end()) return NotFound(label, io);
  auto j = d->second.jobs.find(label);
  if (j == d->second.jobs.end()) return NotFound(label, io);
  const Job& job = j->second;
  // The pid is read once, so active count, state and the pid line all agree within one output.
  const pid_t pid = LivePid(job);
  io.out += args[0] + " = {\n";
  io.out += std::string("\tactive count = ") + (pid > 0 ? "1" : "0") + "\n";
  io.out += "\tpath = " + job.plist + "\n";
  // The type follows only the domain name: "system" means LaunchDaemon, and every other domain is
  // a LaunchAgent.
  io.out += std::string("\ttype = ") + (domain == "system" ? "LaunchDaemon" : "LaunchAgent") + "\n";
  io.out += std::string("\tstate = ") + (pid > 0 ? "running" : "not running") + "\n\n";
  io.out += "\tprogram = " + job.args.front() + "\n";
  io.out += "\targuments = {\n";
  for (const auto& a : job.args) io.out += "\t\t" + a + "\n";
  io.out += "\t}\n\n";
  if (!job.stdout_path.empty()) io.out += "\tstdout path = " + job.stdout_path + "\n";
  if (!job.stderr_path.empty()) io.out += "\tstderr path = " + job.stderr_path + "\n";
  // This line is left out when the job is not running; the kill test checks that it is absent.
  if (pid > 0) io.out += "\tpid = " + std::to_string(pid) + "\n";
  io.out += "}\n";
  return 0;
}

// enable and disable share this path and differ only in the value stored. MayChange decides
// whether the caller may touch the domain; on refusal the exit is 1. operator[] creates the domain
// and the entry when they are missing.
int SetOverride(const std::vector<std::string>& args, State& state, Io& io, bool disable) {
  std::string domain, label;
  if (args.size() != 1 || !SplitTarget(args[0], domain, label)) {
    io.err += std::string("Usage: launchctl ") + (disable ? "disable" : "enable") + " <service-target>\n";
    return 64;
  }
  if (!MayChange(domain, io)) {
    io.err += "Not privileged to set domain overrides.\n";
    return 1;
  }
  state.domains[domain].disabled[label] = disable;
  return 0;
}

}  // namespace halvora::launchctl
