// What a folder archive leaves behind: entries a packing cannot carry and
// entries an unpack does not make, named for the user in the job's answer
// and the activity log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvora::tiering {

// An entry a packing leaves out or an unpack does not restore: its path
// below the folder and why ("FIFO", "socket", "device node", ...).
struct SkippedEntry {
  std::string path;
  std::string reason;

  bool operator==(const SkippedEntry&) const = default;
};

// Every skipped entry is counted, the first kMaxNamed by name: an archive of
// a million pipes costs a count, not a million names in the answer.
struct SkippedList {
  static constexpr size_t kMaxNamed = 100;
  std::vector<SkippedEntry> named;
  int64_t total = 0;

  void Add(std::string path, std::string reason);
  bool empty() const { return total == 0; }
  // "2 entries not <verb>: a/fifo (FIFO), b/dev (device node)", the first
  // few by name and the rest as "and N more"; empty when nothing was skipped.
  std::string Summary(const std::string& verb) const;
};

}  // namespace halvora::tiering
