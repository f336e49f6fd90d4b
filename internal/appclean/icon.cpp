// The icon cache. The icon's name comes from the bundle's Info.plist, which
// anyone may write, so it must be one plain name inside Contents/Resources;
// and the cache name carries a hash of the whole bundle path, because the
// readable part alone makes "A B.app" and "A_B.app" the same file.
#include "appclean/icon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "appclean/places.h"
#include "base/files.h"

namespace halvora::appclean {
namespace {

// One conversion at a time: two requests for a new icon convert it once.
std::mutex convertMu;

uint32_t Fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

base::Result<std::string> IconPNG(const std::string& app, const std::string& cacheDir, IconConverter& conv) {
  std::string name = plistValue(app + "/Contents/Info.plist", "CFBundleIconFile");
  if (name.empty()) name = "AppIcon";
  if (name.find('.') == std::string::npos) name += ".icns";
  std::string src = ChildPath(app + "/Contents/Resources", name);
  if (src.empty()) return base::Fail("icon file name is not a plain name: " + name, base::ErrorKind::kInvalid);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return base::FailErrno("stat " + src, errno);
  if (!S_ISREG(st.st_mode)) return base::Fail(src + " is not a file", base::ErrorKind::kInvalid);
  if (auto mk = base::MakeDirs(cacheDir, 0755); !mk) return base::Fail(mk.error());

  std::string key = app.starts_with('/') ? app.substr(1) : app;
  for (char& c : key) {
    if (c == '/' || c == ' ') c = '_';
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, "-%08" PRIx32 "-%lld.png", Fnv1a32(app), static_cast<long long>(st.st_mtim.tv_sec));
  std::string target = base::JoinPath(cacheDir, key + tail);

  std::lock_guard lock(convertMu);
  if (::access(target.c_str(), F_OK) == 0) return target;
  // Written aside and moved into place, so a request never serves half a file.
  std::string part = target + ".part";
  if (auto st2 = conv.Convert(src, part); !st2) {
    ::unlink(part.c_str());
    return base::Fail(st2.error());
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return base::FailErrno("rename " + part, e);
  }
  return target;
}

base::Result<std::string> IconPNG(const std::string& app, const std::string& cacheDir) {
  return IconPNG(app, cacheDir, *DefaultIconConverter());
}

}  // namespace halvora::appclean
