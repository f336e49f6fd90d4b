// The sub-commands that load, start, stop and unload jobs: bootstrap,
// bootout, kickstart, and the older load and unload.
#include <string>

#include "autostart.h"
#include "commands.h"
#include "job.h"

namespace halvora::launchctl {
namespace {

// Only jobs in this domain get or lose an autostart entry.
std::string OwnGuiDomain(const Io& io) { return "gui/" + std::to_string(io.uid); }

// Loads one property list into a domain and starts it when it runs at load.
// verb names the failure ("Bootstrap", "Load").
int LoadInto(const std::string& domain, const std::string& plist, bool force, State& state, Io& io, const char* verb) {
  // Every parse failure is reported as error 5; ReadJob's own message is dropped.
  auto parsed = ReadJob(plist);
  if (!parsed) {
    io.err += std::string(verb) + " failed: 5: Input/output error\n";
    return 5;
  }
  auto& [label, job] = *parsed;
  // operator[] creates the domain when it is absent, even if the load then fails below.
  Domain& d = state.domains[domain];
  // force (load -F) skips the disabled check. An override stored as false does not block either.
  if (auto it = d.disabled.find(label); !force && it != d.disabled.end() && it->second) {
    io.err += std::string(verb) + " failed: 119: Service is disabled\n";
    return 119;
  }
  // A label that is already loaded is left untouched: the new definition is not stored and nothing
  // is started.
  if (auto it = d.jobs.find(label); it != d.jobs.end()) {
    io.err += std::string(verb) + " failed: 37: Operation already in progress\n";
    return 37;
  }
  // A program that cannot start leaves the job loaded and not running, as
  // the service manager does; the caller sees that in list and print.
  if (job.run_at_load) (void)StartJob(label, job);
  if (domain == OwnGuiDomain(io)) WriteAutostart(label, domain, plist);
  // The job is stored after StartJob so that the pid and start ticks it recorded are kept.
  d.jobs[label] = std::move(job);
  return 0;
}

// The domain's job by label, or by the property list it was loaded from.
Job* FindJob(State& state, const std::string& domain, const std::string& label, const std::string& plist,
             std::string* found_label = nullptr) {
  // This returns the first job whose label or plist path matches. With both empty nothing matches,
  // and plist paths must be equal as text.
  auto d = state.domains.find(domain);
  if (d == state.domains.end()) return nullptr;
  for (auto& [l, job] : d->second.jobs) {
    if ((!label.empty() && l == label) || (!plist.empty() && job.plist == plist)) {
      if (found_label) *found_label = l;
      return &job;
    }
  }
  return nullptr;
}

void StopAndUnload(State& state, const std::string& domain, const std::string& label, const Io& io) {
  // The label must name a loaded job: operator[] would otherwise add an empty Job, which StopJob
  // leaves alone since its pid is 0.
  if (domain == OwnGuiDomain(io)) RemoveAutostart(label);
  Domain& d = state.domains[domain];
  StopJob(d.jobs[label]);
  d.jobs.erase(label);
}

}  // namespace

int Bootstrap(const std::vector<std::string>& args, State& state, Io& io) {
  if (args.size() < 2 || !ValidDomain(args[0])) {
    io.err += "Usage: launchctl bootstrap <domain-target> <path> ...\n";
    return 64;
  }
  if (!MayChange(args[0], io)) {
    io.err += "Bootstrap failed: 1: Operation not permitted\n";
    return 1;
  }
  int rc = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    // Every path is tried even after a failure, and the status of the last failing one is
    // returned. Jobs loaded earlier in the same call stay loaded.
    if (int r = LoadInto(args[0], args[i], false, state, io, "Bootstrap"); r != 0) rc = r;
  }
  return rc;
}

int Bootout(const std::vector<std::string>& args, State& state, Io& io) {
  std::string domain, label, plist;
  // One argument is the service-target form. The domain form takes exactly one plist path.
  if (args.size() == 1 && SplitTarget(args[0], domain, label)) {
  } else if (args.size() == 2 && ValidDomain(args[0])) {
    domain = args[0];
    plist = args[1];
  } else {
    io.err += "Usage: launchctl bootout <domain-target> [<path> ...] | <service-target>\n";
    return 64;
  }
  if (!MayChange(domain, io)) {
    io.err += "Boot-out failed: 1: Operation not permitted\n";
    return 1;
  }
  std::string found;
  // The plist form gives no label, so the label FindJob finds is what gets unloaded.
  if (!FindJob(state, domain, label, plist, &found)) {
    io.err += "Boot-out failed: 113: Could not find specified service\n";
    return 113;
  }
  StopAndUnload(state, domain, found, io);
  return 0;
}

int Kickstart(const std::vector<std::string>& args, State& state, Io& io) {
  bool kill = false, print = false;
  std::string target;
  // A second target or any unknown option clears the target, which leads to the usage error.
  for (const auto& a : args) {
    if (a == "-k") {
      kill = true;
    } else if (a == "-p") {
      print = true;
    } else if (target.empty() && !a.starts_with("-")) {
      target = a;
    } else {
      target.clear();
      break;
    }
  }
  std::string domain, label;
  if (target.empty() || !SplitTarget(target, domain, label)) {
    io.err += "Usage: launchctl kickstart [-k] [-p] <service-target>\n";
    return 64;
  }
  if (!MayChange(domain, io)) {
    io.err += "Could not kickstart service \"" + label + "\": 1: Operation not permitted\n";
    return 1;
  }
  Job* job = FindJob(state, domain, label, "");
  if (!job) {
    io.err += "Could not find service \"" + label + "\" in domain for port\n";
    return 113;
  }
  // A running job without -k is not restarted. With -p, LivePid may be 0 for a supervised job
  // between restarts, and then nothing is printed.
  if (JobRunning(*job)) {
    if (!kill) {
      if (pid_t pid = LivePid(*job); print && pid > 0) io.out += std::to_string(pid) + "\n";
      return 0;
    }
    StopJob(*job);
  }
  if (auto s = StartJob(label, *job); !s) {
    io.err += "Could not kickstart service \"" + label + "\": " + s.error().message() + "\n";
    return 1;
  }
  // For a kept-alive job this is the supervisor's pid, since StartJob records that and not the
  // program's.
  if (print && job->pid > 0) io.out += std::to_string(job->pid) + "\n";
  return 0;
}

int Load(const std::vector<std::string>& args, State& state, Io& io) {
  bool write = false, force = false;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (a == "-w") {
      write = true;
    } else if (a == "-F") {
      force = true;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) {
    io.err += "Usage: launchctl load [-wF] <paths>\n";
    return 64;
  }
  // load and unload only ever work on the caller's own GUI domain.
  const std::string domain = "gui/" + std::to_string(io.uid);
  int rc = 0;
  for (const auto& p : paths) {
    if (write) {
      // Clearing the override before LoadInto lets the disabled check pass. The plist is parsed a
      // second time inside LoadInto.
      if (auto parsed = ReadJob(p)) state.domains[domain].disabled[parsed->first] = false;
    }
    if (int r = LoadInto(domain, p, force, state, io, "Load"); r != 0) rc = r;
  }
  return rc;
}

int Unload(const std::vector<std::string>& args, State& state, Io& io) {
  bool write = false;
  std::vector<std::string> paths;
  for (const auto& a : args) {
    if (a == "-w") {
      write = true;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) {
    io.err += "Usage: launchctl unload [-w] <paths>\n";
    return 64;
  }
  const std::string domain = "gui/" + std::to_string(io.uid);
  int rc = 0;
  for (const auto& p : paths) {
    std::string label;
    // Only the plist path identifies the job here, compared as text with the path it was loaded
    // from.
    if (!FindJob(state, domain, "", p, &label)) {
      io.err += "Unload failed: 113: Could not find specified service\n";
      rc = 113;
      if (write) {
        // With -w a job that is not loaded is still marked disabled, provided its plist parses.
        if (auto parsed = ReadJob(p)) state.domains[domain].disabled[parsed->first] = true;
      }
      continue;
    }
    if (write) state.domains[domain].disabled[label] = true;
    StopAndUnload(state, domain, label, io);
  }
  return rc;
}

}  // namespace halvora::launchctl
