// The words that name the platform in what the daemon and the web app say:
// the disk's name, the computer, its file manager, the folders the offload
// watches, and the space map's own nodes. A Mac says "Macintosh HD",
// "Mac" and "Finder"; this platform names the disk by its root file
// system's label (else "This computer"), says "computer" and "file manager".
// One table per platform, chosen at run time.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace halvora::macos {

struct PlatformWords {
  std::string disk;          // "Macintosh HD"; the root's label or "This computer"
  std::string computer;      // "Mac" / "computer": "your Mac", "on this computer"
  std::string fileManager;   // "Finder" / "file manager": "Show in Finder"
  std::string homeFolders;   // "Mac folders" / "Home folders"
  std::string mapRoot;       // the space map's whole disk: "This Mac" / "This computer"
  std::string mapRemainder;  // what a walk cannot measure: "macOS, system & protected"
  // Phrases of the activity log and the errors, whole where a Mac's reads
  // differently from a word swapped in.
  std::string inFileManager;  // "in Finder" / "in your file manager"
  std::string diskSpace;      // "Mac disk space" / "local disk space"
  std::string ssdSpace;       // "Mac SSD space" / "local disk space"
  std::string ssd;            // "Mac SSD" / "the local disk"
  std::string localCache;     // "local Mac cache" / "local cache"
  std::string homeFiles;      // offloaded files of the watched folders: "Mac files" / "files"
  std::string system;         // the operating system's name: "macOS" / "Linux"
};

// The Mac's words, and this platform's with the disk named by label.
PlatformWords MacWords();
PlatformWords LinuxWords(const std::optional<std::string>& rootLabel);

// The words of the platform this runs on (base::platformKind); the root's
// label is read once.
const PlatformWords& Words();

// How the computer's disk is named: its label when it has one, else "This
// computer".
std::string DiskName(const std::optional<std::string>& rootLabel);

void to_json(nlohmann::ordered_json& j, const PlatformWords& w);

}  // namespace halvora::macos
