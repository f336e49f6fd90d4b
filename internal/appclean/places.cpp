// The app cleaner's places and the guards on paths built from bundle data.
#include "appclean/places.h"

#include <cctype>

#include "base/files.h"
#include "devclean/home.h"
#include "devclean/system_root.h"
#include "plist/reader.h"

namespace halvora::appclean {

// Assignable at run time; an empty function counts as an unknown home, since both Home below and
// stagingDir check it before calling.
std::function<std::string()> home = [] { return devclean::UnderHome(""); };

namespace {

// Returns empty when the hook is unset, gives nothing, or gives a relative path such as "Users/a",
// so no Applications or Library path is ever rooted in the working directory.
std::string Home() {
  std::string h = home ? home() : std::string();
  if (h.empty() || h.front() != '/') return {};
  return base::CleanPath(h);
}

}  // namespace

std::vector<std::string> AppRoots() {
  std::vector<std::string> roots;
  std::string sys = devclean::UnderSystemRoot("/Applications");
  if (!sys.empty()) roots.push_back(sys);
  std::string h = Home();
  // With home "/Users/a" this adds "/Users/a/Applications" after the system root's entry.
  if (!h.empty()) roots.push_back(base::JoinPath(h, "Applications"));
  return roots;
}

std::string LibraryDir(std::string_view sub) {
  std::string h = Home();
  if (h.empty()) return {};
  std::string lib = base::JoinPath(h, "Library");
  // With home "/Users/a", LibraryDir("Caches") gives "/Users/a/Library/Caches".
  return sub.empty() ? lib : base::JoinPath(lib, sub);
}

std::string ChildPath(const std::string& dir, std::string_view name) {
  // Plain concatenation below does not clean the name, so ".", ".." and separators are refused
  // here first: ChildPath("/L/Caches", "a/b") is empty.
  if (dir.empty() || name.empty() || name == "." || name == "..") return {};
  // A string_view can carry an embedded NUL, which would cut the path short once handed to a C
  // file call.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return {};
  return dir + "/" + std::string(name);
}

bool IsDirectChild(std::string_view dir, std::string_view path) {
  // Path must hold at least one character past dir and a slash: for dir "/L/Caches" (9 chars) the
  // path needs more than 10.
  if (dir.empty() || path.size() <= dir.size() + 1) return false;
  // The slash test keeps "/L/CachesX/y" from passing as a child of "/L/Caches".
  if (!path.starts_with(dir) || path[dir.size()] != '/') return false;
  std::string_view name = path.substr(dir.size() + 1);
  // The rest is held to ChildPath's one-element rule, so "/L/Caches/a/b" and "/L/Caches/.." are
  // refused.
  return !ChildPath(std::string(dir), name).empty();
}

bool RunsInside(const std::vector<std::string>& running, std::string_view folder) {
  if (folder.empty()) return false;
  for (const std::string& p : running) {
    // The slash test keeps "/A/Foo.app2/x" from counting as inside "/A/Foo.app"; a program equal
    // to folder itself does not count.
    if (p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/') return true;
  }
  return false;
}

std::string plistValue(const std::string& path, std::string_view keyPath) {
  auto doc = plist::ReadFile(path);
  if (!doc) return {};
  std::string v = plist::StringAt(*doc, keyPath);
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = v.find_first_not_of(kSpace);
  if (b == std::string::npos) return {};
  // Trims ASCII whitespace at both ends: "  1.2\n" gives b=2, last non-space 4, length 3, so
  // "1.2"; an all-space value returns empty.
  return v.substr(b, v.find_last_not_of(kSpace) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps bytes above 127 from reaching tolower as negative values, which
  // is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace halvora::appclean
