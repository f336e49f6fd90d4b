// Finder's and Spotlight's own bookkeeping files ("junk"): .DS_Store,
// AppleDouble companions, the Spotlight and file-system-event stores and the
// trash folders. The drive never keeps them as drive files: the NFS adapter
// puts them in a private side store, Recently Deleted ignores them, and the
// store folders may never be created at all.
#pragma once

#include <string>
#include <string_view>

namespace halvora::vfs {

// The AppleDouble prefix: "._name" beside "name" holds its extended
// attributes and resource fork.
inline constexpr std::string_view kAppleDoublePrefix = "._";

// Whether a junk name is exactly this last path element.
bool isJunkName(std::string_view name);

// Whether a normalised drive path is junk or lies inside a junk folder.
bool IsMacOSJunk(std::string_view path);

// Whether a folder at this path may never be created.
bool isJunkDir(std::string_view path);

// The path of the AppleDouble companion: /Docs/a.txt gives /Docs/._a.txt.
std::string sidecar(std::string_view path);

}  // namespace halvora::vfs
