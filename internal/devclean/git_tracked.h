// Whether a build folder is part of a repository's committed tree (a
// vendored dependency folder someone checked in). Such a folder is the
// user's source, not a cache, and is never offered for deletion.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "cmdrun/runner.h"

namespace halvora::devclean {

enum class Tracked {
  kNo,       // git answered: nothing under the path is tracked
  kYes,      // git listed tracked files under it
  kUnknown,  // git could not answer (missing, timed out, refused the repository)
};

// Asks `git ls-files` in repo about rel (a path relative to repo), one git
// at a time across the process, for at most 10 seconds.
Tracked GitTracked(const base::Context& ctx, cmdrun::Runner& runner, const std::string& repo,
                   const std::string& rel);

}  // namespace halvora::devclean
