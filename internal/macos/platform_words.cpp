/*
 * Builds the two word tables, the Mac's fixed one and this platform's with the disk named by the
 * root's label, and picks one at run time. Words keeps each table in a function-local static, so
 * the label is read at most once, on the first call on Linux. to_json sends the web app only five
 * of the thirteen fields.
 */
#include "macos/platform_words.h"

#include "base/platform_kind.h"
#include "macos/root_label.h"

namespace halvora::macos {

PlatformWords MacWords() {
  // Positional initialisation: the strings must follow PlatformWords' field order, from disk
  // through system. A field added in the middle would shift every later string.
  return {"Macintosh HD",   "Mac",           "Finder",         "Mac folders",
          "This Mac",       "macOS, system & protected", "in Finder", "Mac disk space",
          "Mac SSD space",  "Mac SSD",       "local Mac cache", "Mac files",
          "macOS"};
}

PlatformWords LinuxWords(const std::optional<std::string>& rootLabel) {
  return {DiskName(rootLabel), "computer",         "file manager",     "Home folders",
          "This computer",     "System & protected", "in your file manager", "local disk space",
          "local disk space",  "the local disk",   "local cache",      "files",
          "Linux"};
}

std::string DiskName(const std::optional<std::string>& rootLabel) {
  // An empty label counts as no label, so a root with a blank label is still "This computer".
  if (rootLabel && !rootLabel->empty()) return *rootLabel;
  return "This computer";
}

const PlatformWords& Words() {
  static const PlatformWords mac = MacWords();
  if (!base::OnLinux()) return mac;
  // This static sits after the platform test, so RootFileSystemLabel is never called on a Mac.
  static const PlatformWords linux = LinuxWords(RootFileSystemLabel());
  return linux;
}

void to_json(nlohmann::ordered_json& j, const PlatformWords& w) {
  j = nlohmann::ordered_json{{"disk", w.disk},
                             {"computer", w.computer},
                             {"file_manager", w.fileManager},
                             {"home_folders", w.homeFolders},
                             {"system", w.system}};
}

}  // namespace halvora::macos
