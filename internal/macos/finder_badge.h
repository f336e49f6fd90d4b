// Marks a file that was moved into the drive (in practice the symbolic link
// left in its place) so that the file manager shows it as "Cloud Only".
#pragma once

#include <string>
#include <string_view>

namespace halvora::macos {

// The extended attributes the badge writes. Linux lets ordinary files carry
// only attributes of the "user." namespace, so the platform's names sit
// under that prefix.
inline constexpr char kResourceForkAttr[] = "user.com.apple.ResourceFork";
inline constexpr char kFinderInfoAttr[] = "user.com.apple.FinderInfo";
inline constexpr char kUserTagsAttr[] = "user.com.apple.metadata:_kMDItemUserTags";

// The file in the cache directory that would carry the custom cloud icon.
inline constexpr char kIconTemplateName[] = ".cloud-icon-template";

// The tag list as a 57-byte binary property list: an array holding the one
// string "Cloud Only\n4" (tag name, line feed, colour number).
std::string_view CloudOnlyTagPlist();

// Sets the icon attributes (when an icon could be made) and the tag on
// file_path itself, never on what a symbolic link points to. Reports
// nothing: a file whose attributes cannot be written keeps its plain look.
// The first call of the process writes the icon template in cache_dir.
void ApplyFinderCloudBadge(const std::string& cache_dir, const std::string& file_path);

}  // namespace halvora::macos
