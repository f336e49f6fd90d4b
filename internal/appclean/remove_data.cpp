// Deleting an app's data paths. They come from the last scan, which built
// each as one element inside a Library folder; that is checked again here,
// so no path that names a Library folder itself, the home folder or
// anything outside is ever deleted, whatever the bundle claimed to be.
#include <sys/stat.h>

#include "appclean/places.h"
#include "appclean/removal.h"
#include "devclean/removal.h"

namespace halvora::appclean {
namespace {

bool InDataPlace(const std::string& p) {
  for (const char* sub : {"Application Support", "Caches", "HTTPStorages", "WebKit", "Saved Application State",
                          "Logs"}) {
    std::string dir = LibraryDir(sub);
    if (!dir.empty() && IsDirectChild(dir, p)) return true;
  }
  return false;
}

}  // namespace

DataRemoval RemoveData(const std::vector<std::string>& paths, const devclean::Job& j) {
  DataRemoval out;
  for (const std::string& p : paths) {
    if (!InDataPlace(p)) {
      out.errs.push_back(p + ": not an app data folder, left alone");
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    devclean::Released got;
    auto r = devclean::RemoveTracked(p, j, &got);
    out.freed += got.freed;
    if (!r) out.errs.push_back(p + ": " + r.error().message());
  }
  return out;
}

}  // namespace halvora::appclean
