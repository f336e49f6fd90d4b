// Watches new rows appear while something makes them, for the moment the
// upload pass takes a new file for a crash's leftover: a row of unsent
// changes, never uploaded, with no bytes on disk and not in use, which the
// pass removes. Shared by the tests of every road that makes a file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/store.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs::testing {

// Runs `make`, which makes `paths` one after another, while another thread
// looks at each path the moment its row appears; returns the paths whose
// row looked like a leftover then.
inline std::vector<std::string> LeftoversSeenWhileMade(db::Store& store, UnifiedFS& fs,
                                                       const std::vector<std::string>& paths,
                                                       const std::function<void()>& make) {
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  std::thread watcher([&] {
    for (const auto& path : paths) {
      for (;;) {
        const bool finished = done.load();
        auto n = store.GetNodeByPath(path);
        if (n) {
          struct stat st {};
          const bool no_bytes = ::stat(store.BlobPathOf(*n).c_str(), &st) != 0 && errno == ENOENT;
          if (!n->IsDir && n->State == db::StateDirty && n->GDriveID.empty() && no_bytes &&
              fs.ActiveHandleCount(n->Inode) == 0) {
            seen.push_back(path);
          }
          break;
        }
        if (finished) break;
      }
    }
  });
  make();
  done = true;
  watcher.join();
  return seen;
}

}  // namespace halvora::vfs::testing
