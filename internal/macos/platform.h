// The few facilities of the machine that this package reaches through, kept
// replaceable so that tests run against a scratch home folder, a recording
// command runner and fake tools instead of the user's own. Production code
// never replaces them; every operation reads the current set when it runs.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmdrun/runner.h"

namespace halvora::macos {

struct Platform {
  // The user's home folder; empty when unknown.
  std::function<std::string()> home_dir;
  // Runs launchctl and starts the opener.
  std::shared_ptr<cmdrun::Runner> runner;
  // Resolves a tool name ("launchctl", "xdg-open") to the program to run.
  std::function<base::Result<std::string>(const std::string&)> find_tool;
  // Whether a file is a cloud placeholder whose contents are not on this
  // machine. Linux file systems have no such mark, so the real test says no.
  std::function<bool(const struct stat&)> is_dataless;
};

// Replaces the facilities for the whole process. Members left empty keep the
// real ones: base::HomeDir, cmdrun::DefaultRunner, the tool table looked up
// on the search path, and "never dataless".
void SetPlatform(Platform p);
void ResetPlatform();

// The facilities in force, every member filled.
std::shared_ptr<const Platform> CurrentPlatform();

// True when the file, described by its own (not followed) information, is a
// placeholder whose contents live only in a cloud. Scans skip such files so
// that measuring them never downloads them.
bool IsDataless(const struct stat& st);

}  // namespace halvora::macos
