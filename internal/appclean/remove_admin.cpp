// Removing apps as the administrator: one script, one password prompt.
//
// Each app gets one line that moves it into a fresh private temporary
// folder and deletes that folder. The lines are independent, so one failing
// app does not stop the others; each line that fails prints a marker naming
// its app, and the script's status is a failure when any line failed (a
// shell script's own status is only its last command's, which would hide an
// earlier failed move or delete).
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string_view>

#include "appclean/places.h"
#include "appclean/removal.h"
#include "base/running_programs.h"
#include "devclean/system_root.h"

namespace halvora::appclean {
namespace {

constexpr std::string_view kMarker = "halvora-remove-failed:";

std::string TempFolder() {
#ifdef __APPLE__
  return devclean::UnderSystemRoot("/private/var/tmp");
#else
  return devclean::UnderSystemRoot("/var/tmp");
#endif
}

// The output without the markers, and the line numbers they named.
std::string SplitMarkers(std::string_view out, std::set<size_t>& lines) {
  std::string rest;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (auto at = line.find(kMarker); at != std::string_view::npos) {
      lines.insert(std::strtoul(std::string(line.substr(at + kMarker.size())).c_str(), nullptr, 10));
      line = line.substr(0, at);
    }
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      if (!rest.empty()) rest += '\n';
      rest += line;
    }
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return rest;
}

}  // namespace

AdminBatch RemoveAppsAsAdmin(const std::vector<std::string>& paths, devclean::AdminPrompt& prompt) {
  AdminBatch batch;
  std::vector<std::string> running = base::RunningExecutables();
  std::string tmp = TempFolder();
  std::vector<std::string> kept;
  std::string script = "s=0";
  for (const std::string& p : paths) {
    struct stat st {};
    if (!p.ends_with(".app") || p.empty() || p.front() != '/') continue;
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (RunsInside(running, p)) {
      batch.failed[p] = "quit the app first";
      continue;
    }
    if (tmp.empty()) continue;
    script += "; d=$(/usr/bin/mktemp -d " + devclean::shellQuote(tmp + "/halvora-remove.XXXXXX") +
              ") && /bin/mv -- " + devclean::shellQuote(p) + " \"$d\"/ && /bin/rm -rf -- \"$d\" || { echo " +
              std::string(kMarker) + std::to_string(kept.size()) + "; s=1; }";
    kept.push_back(p);
  }
  if (kept.empty()) return batch;
  script += "; exit $s";
  std::string what = kept.size() == 1 ? "this app" : std::to_string(kept.size()) + " apps";
  auto st = prompt.Run(script, "Halvora wants to permanently delete " + what + " installed by an administrator.");
  if (st) return batch;

  if (st.error().Is(devclean::ErrCancelled)) {
    batch.status = base::Fail(devclean::ErrCancelled);
    return batch;
  }
  std::set<size_t> lines;
  std::string out = SplitMarkers(st.error().message(), lines);
  if (out.find("-128") != std::string::npos && lines.empty()) {
    batch.status = base::Fail(devclean::ErrCancelled);
  } else if (out.find("Operation not permitted") != std::string::npos) {
    batch.status = base::Fail(kAppManagement, base::ErrorKind::kPermission);
  } else {
    batch.status = base::Fail("couldn’t delete: " + (out.empty() ? std::string("exit status 1") : out));
  }
  // An app whose line failed may be out of its folder and yet not deleted
  // (its remains in the temporary folder): it is not counted as removed.
  for (size_t i : lines) {
    if (i < kept.size()) batch.failed[kept[i]] = batch.status.error().message();
  }
  return batch;
}

}  // namespace halvora::appclean
