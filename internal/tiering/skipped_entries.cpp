// The list of what a folder archive left behind, and its one-line summary.
#include "tiering/skipped_entries.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace halvora::tiering {

// Every call raises total, but the path and reason are kept only while fewer than kMaxNamed are
// stored.
void SkippedList::Add(std::string path, std::string reason) {
  ++total;
  if (named.size() < kMaxNamed) named.push_back({std::move(path), std::move(reason)});
}

std::string SkippedList::Summary(const std::string& verb) const {
  if (total == 0) return "";
  constexpr size_t kShown = 5;
  std::string s =
      base::Sprintf("%lld %s not %s: ", static_cast<long long>(total), total == 1 ? "entry" : "entries", verb.c_str());
  // Example: total 7 with 7 named lists five entries and then " and 2 more".
  const size_t n = std::min(named.size(), kShown);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += named[i].path + " (" + named[i].reason + ")";
  }
  if (total > static_cast<int64_t>(n)) {
    s += base::Sprintf(" and %lld more", static_cast<long long>(total - static_cast<int64_t>(n)));
  }
  return s;
}

}  // namespace halvora::tiering
