// App icons for the dashboard: the bundle's icon file converted once to a
// PNG of at most 128 pixels and kept in a cache folder, under a name that
// changes when the icon file does.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace halvora::appclean {

// Turns an icon file into a PNG of at most 128 pixels a side.
class IconConverter {
 public:
  virtual ~IconConverter() = default;
  virtual base::Status Convert(const std::string& src, const std::string& dstPNG) = 0;
};

// This platform's converter: the largest image of an .icns file through
// icns2png, fitted to 128 pixels by ImageMagick (both by their fixed paths in
// the tool table); a .png source goes to ImageMagick directly.
std::shared_ptr<IconConverter> DefaultIconConverter();

// The cached PNG of the app's icon, converting it when it is not cached
// yet. A missing icon file gives the file system's error.
base::Result<std::string> IconPNG(const std::string& app, const std::string& cacheDir, IconConverter& conv);
base::Result<std::string> IconPNG(const std::string& app, const std::string& cacheDir);

}  // namespace halvora::appclean
