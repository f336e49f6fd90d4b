// The Docker half's parts below ScanDocker and CleanDocker, for its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devtools/devtools.h"

namespace halvora::devtools {

// One row of `docker system df --format '{{json .}}'`.
struct dfRow {
  std::string Type, TotalCount, Active, Size, Reclaimable;
};

// The last place looked for docker: the daemon's own search path. Tests
// replace it to make docker absent on a machine that has one.
extern std::function<std::string()> dockerOnDaemonPath;

// The docker client: the first search-path folder holding one, else the
// daemon's own search path; "" when there is none.
std::string dockerBinary();
// "OrbStack", "Docker Desktop", "Colima" or "Docker".
std::string dockerEngine();

// Bytes of a size text as docker prints it ("1.5GB", "2.5 GiB (30%)"),
// rounded to the nearest byte; 0 when it does not start with a size.
int64_t parseDockerSize(std::string_view text);

// The df rows by type (a later row of a type wins); undecodable lines are skipped.
std::map<std::string, dfRow> parseDF(std::string_view out);
base::Result<std::map<std::string, dfRow>> dockerDF(const base::Context& ctx, const std::string& docker,
                                                    std::chrono::milliseconds timeout);

}  // namespace halvora::devtools
