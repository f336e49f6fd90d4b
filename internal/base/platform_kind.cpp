/*
 * Decides the platform once from uname's system name, behind a replaceable hook so tests can pose
 * as another platform.
 */
#include "base/platform_kind.h"

#include <sys/utsname.h>

#include <string_view>

namespace halvora::base {

PlatformKind RunningPlatform() {
  static const PlatformKind kind = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return PlatformKind::kOther;
    std::string_view name = u.sysname;
    if (name == "Linux") return PlatformKind::kLinux;
    if (name == "Darwin") return PlatformKind::kMac;
    return PlatformKind::kOther;
  }();
  return kind;
}

std::function<PlatformKind()> platformKind = RunningPlatform;

// An emptied hook falls back to the kernel's answer.
bool OnLinux() { return (platformKind ? platformKind() : RunningPlatform()) == PlatformKind::kLinux; }

}  // namespace halvora::base
