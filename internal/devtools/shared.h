// What the Docker and Xcode halves share: the tool runner with its search
// path, the regular-file size of a tree, and the step that completes a report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "devtools/devtools.h"

namespace halvora::devtools {

// rel under home(), or "" when the home folder is unknown or not absolute.
std::string homePlace(std::string_view rel);

// The search path every tool gets: the usual tool folders (under devclean's
// system root) and Docker's per-user ones, which are left out without a home.
std::vector<std::string> toolFolders();
std::string toolPath();

struct ToolRun {
  std::string out;    // standard output, what there was of it even on failure
  base::Status status;  // the error's message is what the user sees
};

// Runs program with args under timeout (and ctx). Its environment is the
// daemon's, then PATH=toolPath(), then env (a later entry for a name wins).
// A failure's message is the trimmed standard error; "timed out" when the
// time-out or ctx ended the run; else the run's own error.
ToolRun run(const base::Context& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& env,
            const std::string& program, const std::vector<std::string>& args);

// Allocated bytes of the regular files below root, links never followed;
// nothing more is counted once ctx is done.
int64_t dirSize(const base::Context& ctx, const std::string& root);

// Stamps the scan time, sums each category's items into its bytes (and its
// count when it has none), and the categories into the total.
void finish(Report& r);

std::string_view trimSpace(std::string_view s);

}  // namespace halvora::devtools
