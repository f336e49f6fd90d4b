// What the Docker and Xcode halves share: the tool runner with its search
// path, the regular-file size of a tree, and the step that completes a report.
#pragma once

#include <algorithm>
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

// The ids to clean, in their first order and each once (an id chosen twice
// is cleaned once, so its bytes are not counted twice), with the job
// planned for those the last report knows; known maps an id to its record.
template <class Known, class Job>
std::vector<std::string> planChosen(const std::vector<std::string>& ids, const Known& known, Job& job) {
  std::vector<std::string> chosen;
  for (const auto& id : ids)
    if (std::find(chosen.begin(), chosen.end(), id) == chosen.end()) chosen.push_back(id);
  int64_t planned = 0, plannedBytes = 0;
  for (const auto& id : chosen) {
    auto it = known.find(id);
    if (it == known.end()) continue;
    ++planned;
    plannedBytes += it->second->Bytes;
  }
  job.Plan(planned, plannedBytes);
  return chosen;
}

}  // namespace halvora::devtools
