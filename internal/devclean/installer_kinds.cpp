// The installer kinds. A Linux download often comes packed ("x.deb.tar.xz"
// from a release page), so the packing is taken off before the kind is read.
#include "devclean/installer_kinds.h"

#include <set>
#include <string_view>
#include <vector>

#include "base/platform_kind.h"
#include "base/text.h"

namespace halvora::devclean {
namespace {

std::string KindOf(const std::string& lowered) {
  size_t dot = lowered.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return lowered.substr(dot);
}

}  // namespace

bool IsLinuxInstallerName(const std::string& name) {
  static const std::set<std::string> kInstaller = {".deb", ".rpm", ".appimage", ".flatpak", ".flatpakref", ".run"};
  static const std::vector<std::string_view> kArchive = {".tar.gz", ".tar.xz", ".tar.bz2", ".tgz", ".zip", ".gz",
                                                         ".xz",     ".bz2",    ".zst",     ".7z",  ".tar"};
  std::string n = base::LowerAscii(name);
  for (std::string_view a : kArchive) {
    if (n.size() > a.size() && n.ends_with(a)) {
      n.resize(n.size() - a.size());
      break;
    }
  }
  return kInstaller.contains(KindOf(n));
}

bool IsInstallerName(const std::string& name) {
  static const std::set<std::string> kMac = {".dmg", ".iso", ".pkg", ".xip", ".mpkg"};
  if (kMac.contains(KindOf(base::LowerAscii(name)))) return true;
  return base::OnLinux() && IsLinuxInstallerName(name);
}

}  // namespace halvora::devclean
