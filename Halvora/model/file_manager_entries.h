// The file managers' "copy link" entries, written for the user: two
// Nautilus scripts, a KDE service menu and two Thunar custom actions, each
// running the app with --copy-drive-link or --copy-public-drive-link and the
// selected files. Each format quotes the app's path its own way, so any
// folder name stays one argument and never becomes part of a command.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace halvora::app {

inline constexpr char kCopyLinkTitle[] = "Copy Google Drive Link";
inline constexpr char kCopyPublicLinkTitle[] = "Copy Public Google Drive Link";

struct EntryFile {
  std::string path;     // absolute
  std::string content;
  bool executable = false;
};

// Where each file goes for this home folder ($XDG_DATA_HOME and
// $XDG_CONFIG_HOME when set to absolute paths).
struct EntryPlaces {
  std::string nautilusScripts;  // …/nautilus/scripts
  std::string kdeServiceMenu;   // …/kio/servicemenus/halvora-copy-link.desktop
  std::string thunarActions;    // …/Thunar/uca.xml, shared with the user's own actions
  static EntryPlaces ForHome(const std::string& home);
};

// The two Nautilus scripts and the KDE service menu for program. A path
// with a control character is refused: no entry format holds it on a line.
base::Result<std::vector<EntryFile>> EntryFiles(const EntryPlaces& places, const std::string& program);

// Thunar keeps all custom actions in one file: ours are added to (or
// replaced in) the user's, and removed from it, leaving the rest as it was.
// existing is the file's text, empty when there is none.
base::Result<std::string> ThunarWithEntries(const std::string& existing, const std::string& program);
std::string ThunarWithoutEntries(const std::string& existing);

// Writes, or removes, every entry for this user.
base::Status InstallFileManagerEntries(const std::string& home, const std::string& program);
base::Status RemoveFileManagerEntries(const std::string& home);

}  // namespace halvora::app
