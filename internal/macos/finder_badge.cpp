// The badge is a Finder tag plus a custom icon copied from a template file.
// Drawing the icon needs the desktop's graphics toolkit, which this machine
// does not have, so the template is written (it keeps its place in the cache
// directory for a build that can draw) but carries no icon attributes, and
// only the tag reaches the file. Linux refuses user attributes on symbolic
// links; that failure is as silent as any other, and the link's target is
// never touched because nothing here follows links.
#include "macos/finder_badge.h"

#include <sys/xattr.h>

#include <mutex>

#include "base/files.h"

namespace halvora::macos {
namespace {

constexpr unsigned char kTagPlist[57] = {
    'b', 'p', 'l', 'i', 's', 't', '0', '0',                                  // magic
    0xA1, 0x01,                                                              // array of 1: ref 1
    0x5C, 'C', 'l', 'o', 'u', 'd', ' ', 'O', 'n', 'l', 'y', '\n', '4',       // ASCII string of 12
    0x08, 0x0A,                                                              // offset table
    0, 0, 0, 0, 0, 0,                                                        // unused, sort version
    0x01, 0x01,                                                              // offset size, ref size
    0, 0, 0, 0, 0, 0, 0, 2,                                                  // objects
    0, 0, 0, 0, 0, 0, 0, 0,                                                  // top object
    0, 0, 0, 0, 0, 0, 0, 0x17,                                               // offset table at 23
};

// The icon's attribute bytes, taken once per process from the template.
struct IconAttrs {
  std::string resource_fork;
  std::string finder_info;
};

std::once_flag g_icon_once;
IconAttrs g_icon;

IconAttrs PrepareIcon(const std::string& cache_dir) {
  std::string tmpl = base::JoinPath(cache_dir, kIconTemplateName);
  (void)base::WriteFileAtomic(tmpl, "halvora", 0600);
  // No icon can be drawn and set here, and without one there are no
  // attribute bytes worth copying.
  return {};
}

void SetAttr(const std::string& path, const char* name, std::string_view value) {
  if (value.empty()) return;
  (void)::lsetxattr(path.c_str(), name, value.data(), value.size(), 0);
}

}  // namespace

std::string_view CloudOnlyTagPlist() {
  return {reinterpret_cast<const char*>(kTagPlist), sizeof kTagPlist};
}

void ApplyFinderCloudBadge(const std::string& cache_dir, const std::string& file_path) {
  std::call_once(g_icon_once, [&] { g_icon = PrepareIcon(cache_dir); });
  SetAttr(file_path, kResourceForkAttr, g_icon.resource_fork);
  SetAttr(file_path, kFinderInfoAttr, g_icon.finder_info);
  SetAttr(file_path, kUserTagsAttr, CloudOnlyTagPlist());
}

}  // namespace halvora::macos
