// Icon conversion on this platform: icns2png extracts the images of an
// .icns file (named <base>_<w>x<h>x<depth>.png) into a private scratch
// folder, the largest is fitted to 128 pixels by ImageMagick. The decoder is
// always named ("png:"), so ImageMagick never guesses a format from the file.
#include <cerrno>
#include <cstdio>

#include "appclean/icon.h"
#include "appclean/inventory.h"
#include "base/files.h"
#include "cmdrun/runner.h"

namespace halvora::appclean {
namespace {

base::Status RunTool(const std::string& label, std::vector<std::string> argv) {
  cmdrun::Command c;
  c.argv = std::move(argv);
  c.timeout = std::chrono::seconds(30);
  auto r = cmdrun::DefaultRunner()->Run(c);
  if (!r) return base::Fail(r.error().Wrap(label));
  if (!r->ok()) {
    std::string out = r->out + r->err;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return base::Fail(label + ": " + r->Describe() + ": " + out);
  }
  return {};
}

// The largest image icns2png wrote, by the size in its name.
std::string Largest(const std::string& dir) {
  std::string best;
  long bestArea = -1;
  for (const std::string& n : listNames(dir).value_or(std::vector<std::string>{})) {
    if (!n.ends_with(".png")) continue;
    auto us = n.rfind('_');
    int w = 0, h = 0;
    if (us == std::string::npos || std::sscanf(n.c_str() + us + 1, "%dx%d", &w, &h) != 2) continue;
    if (static_cast<long>(w) * h > bestArea) {
      bestArea = static_cast<long>(w) * h;
      best = dir + "/" + n;
    }
  }
  return best;
}

class IcnsConverter : public IconConverter {
 public:
  base::Status Convert(const std::string& src, const std::string& dstPNG) override {
    std::string convert = cmdrun::ToolPath("/usr/bin/convert");
    auto fit = [&](const std::string& png) {
      return RunTool("convert", {convert, "png:" + png + "[0]", "-resize", "128x128>", "png:" + dstPNG});
    };
    if (src.ends_with(".png")) return fit(src);
    if (!src.ends_with(".icns")) return base::Fail("unsupported icon format: " + src, base::ErrorKind::kNotSupported);
    auto tmp = base::MakeTempDir("hv-icon-");
    if (!tmp) return base::Fail(tmp.error());
    auto st = RunTool("icns2png", {cmdrun::ToolPath("/usr/bin/icns2png"), "-x", "-o", *tmp, src});
    if (st) {
      std::string png = Largest(*tmp);
      st = png.empty() ? base::Status(base::Fail("icns2png: no image in " + src)) : fit(png);
    }
    (void)base::RemoveAll(*tmp);
    return st;
  }
};

}  // namespace

std::shared_ptr<IconConverter> DefaultIconConverter() {
  static auto conv = std::make_shared<IcnsConverter>();
  return conv;
}

}  // namespace halvora::appclean
