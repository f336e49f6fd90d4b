// What a file is, by its extension, for the page's icons and filters.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "dupes/dupes.h"

namespace halvora::dupes {
namespace {

// One kind and the extensions that name it, each with its dot and in lower case, as KindOf
// compares them.
struct KindRow {
  std::string_view kind;
  std::initializer_list<std::string_view> exts;
};

// No extension appears in two rows, so the order of the rows changes no answer.
const KindRow kKinds[] = {
    {"archive", {".7z", ".gz", ".xz", ".rar", ".tar", ".tgz", ".zip", ".bz2"}},
    {"document",
     {".md", ".pdf", ".xls", ".ppt", ".txt", ".csv", ".doc", ".docx", ".epub", ".pptx", ".xlsx"}},
    {"audio", {".m4a", ".aac", ".aif", ".wav", ".mp3", ".aiff", ".flac"}},
    {"video", {".m4v", ".mkv", ".mp4", ".mov", ".mts", ".avi", ".webm"}},
    {"image",
     {".gif", ".nef", ".raw", ".tif", ".jpg", ".png", ".psd", ".arw", ".bmp", ".cr2", ".dng", ".heic",
      ".heif", ".jpeg", ".webp", ".tiff"}},
    {"installer", {".pkg", ".xip", ".iso", ".dmg", ".mpkg"}},
};

}  // namespace

std::string KindOf(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A name with no dot, or whose last dot lies in a folder name, as in "/a.d/readme", is "other".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "other";
  std::string ext = path.substr(dot);
  // Lowered so "IMG.JPG" matches ".jpg"; only the last dot counts, so "x.tar.gz" is an archive by
  // ".gz".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const KindRow& row : kKinds) {
    if (std::find(row.exts.begin(), row.exts.end(), ext) != row.exts.end()) return std::string(row.kind);
  }
  return "other";
}

}  // namespace halvora::dupes
