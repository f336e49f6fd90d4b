// Pattern matching for the dashboard's routes; see router.h.
#include "server/http/router.h"

#include <vector>

namespace halvora::server {

// Each pattern is stored under two lists: one map keyed by the pattern, and order_ for listing
// patterns in the order they were registered.
bool Router::Handle(std::string pattern, Handler handler, RouteTraits traits) {
  if (pattern.empty() || pattern.front() != '/' || !handler) return false;
  // A trailing slash files the pattern as a subtree. "/" itself ends in one, so it lands in
  // subtree_ and catches every path that no longer pattern takes.
  auto& table = pattern.back() == '/' ? subtree_ : exact_;
  Route route{pattern, std::move(handler), traits};
  // emplace leaves an existing entry untouched, so a duplicate returns false before order_ records
  // it, and order_ holds each pattern once.
  if (!table.emplace(pattern, std::move(route)).second) return false;
  order_.push_back(std::move(pattern));
  return true;
}

const Router::Route* Router::Match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  // Longest subtree prefix: walk back through the path's own slashes.
  for (size_t end = path.size(); end > 0; --end) {
    // Only prefixes that end at a slash are tried, longest first. For "/api/files/a/b" that is
    // "/api/files/a/", then "/api/files/", then "/api/", then "/".
    if (path[end - 1] != '/') continue;
    if (auto it = subtree_.find(path.substr(0, end)); it != subtree_.end()) return &it->second;
  }
  return nullptr;
}

std::string CanonicalPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." above the root is dropped rather than kept, so "/../../etc/passwd" gives
      // "/etc/passwd".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  // An empty result (from "", "/" or "/a/..") becomes "/". A trailing slash in the input is kept
  // so subtree matching still sees it. The check on out.empty() comes first, so path.back() is
  // never read on an empty path.
  if (out.empty() || path.back() == '/') out += '/';
  return out;
}

}  // namespace halvora::server
