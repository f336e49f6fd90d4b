// What the scan leaves out by name or by content: hidden entries, package
// folders that the file manager shows as one item, the user's exclusion
// patterns, and folders that are developer projects (their large files are
// build output and tooling, not documents to move away).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "scanner/scanner.h"

namespace halvora::scanner {
namespace {

constexpr std::array<std::string_view, 12> kBundleExts = {
    ".app",           ".pkg",          ".framework", ".bundle", ".xcodeproj",    ".xcworkspace",
    ".photoslibrary", ".musiclibrary", ".kext",      ".plugin", ".sparsebundle", ".vmwarevm",
};

constexpr std::array<const char*, 7> kDevProjectMarkers = {
    ".git", ".idea", ".vscode", "node_modules", "go.mod", "Cargo.toml", "composer.json",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The extension from the last "." after the last "/", dot included.
std::string_view Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

}  // namespace

bool IsExcludedName(std::string_view name, const std::vector<std::string>& patterns) {
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  const std::string lower = Lower(name);
  const std::string ext = Lower(Extension(name));
  if (!ext.empty() && std::find(kBundleExts.begin(), kBundleExts.end(), ext) != kBundleExts.end()) return true;
  for (const std::string& raw : patterns) {
    const std::string p = Lower(TrimSpace(raw));
    if (p.empty()) continue;
    if (lower == p) return true;
    if (p.find('/') != std::string::npos && lower.find(p) != std::string::npos) return true;
  }
  return false;
}

bool isDevProjectDir(const std::string& dir) { return isDevProjectDirAt(AT_FDCWD, dir); }

bool isDevProjectDirAt(int dirFd, const std::string& name) {
  struct stat st;
  for (const char* marker : kDevProjectMarkers) {
    if (::fstatat(dirFd, (name + "/" + marker).c_str(), &st, 0) == 0) return true;
  }
  return false;
}

}  // namespace halvora::scanner
