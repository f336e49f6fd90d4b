// Icons: converted once per bundle and icon version, the icon's name kept
// inside the bundle, and one real conversion of an .icns file.
#include "appclean/icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "appclean/testing/bundles.h"
#include "cmdrun/runner.h"
#include "devclean/testing/fake_roots.h"

namespace halvora::appclean {
namespace {

namespace wt = walk::testing;

// Writes a small file at `dst`, so `IconPNG` has a file to rename into place. The count is atomic
// because two threads convert through one instance.
class CountingConverter : public IconConverter {
 public:
  base::Status Convert(const std::string& src, const std::string& dst) override {
    ++calls;
    wt::File(dst, "png of " + src);
    return {};
  }
  std::atomic<int> calls{0};
};

class Icons : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree_.ok()); }
  wt::TempTree tree_{"hv-icons-"};
};

// Two threads ask for the same new icon at once. `convertMu` makes the second one find the
// finished target, so there is one conversion and both get the same path.
TEST_F(Icons, ConvertsOncePerIconVersionAndKeepsNamesApart) {
  // Both bundle paths become the same readable key, "..._A_B.app". Only the FNV-1a hash of the
  // full path in the name keeps the two cache files apart.
  std::string a = tree_.Path("Apps/A B.app"), b = tree_.Path("Apps/A_B.app");
  ASSERT_TRUE(testing::MakeBundles({{.path = a, .iconFile = "Custom"}, {.path = b}}));
  std::string icon = tree_.File("Apps/A B.app/Contents/Resources/Custom.icns", "icns");
  tree_.File("Apps/A_B.app/Contents/Resources/AppIcon.icns", "icns");
  std::string cache = tree_.Path("cache/icons");
  CountingConverter conv;

  std::string first[2];
  std::thread t1([&] { first[0] = IconPNG(a, cache, conv).value_or(""); });
  std::thread t2([&] { first[1] = IconPNG(a, cache, conv).value_or(""); });
  t1.join();
  t2.join();
  EXPECT_EQ(conv.calls, 1);
  EXPECT_EQ(first[0], first[1]);
  EXPECT_TRUE(first[0].starts_with(cache + "/")) << first[0];

  // "A B.app" and "A_B.app" read alike; the cache keeps them apart.
  auto other = IconPNG(b, cache, conv);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, first[0]);
  EXPECT_EQ(conv.calls, 2);

  // The cache name ends in the icon file's modification second. Once `Age` has changed that time,
  // a third conversion runs under a new name, and the old PNG is left where it was.
  ASSERT_TRUE(testing::Age(icon, -1));
  auto newer = IconPNG(a, cache, conv);
  ASSERT_TRUE(newer);
  EXPECT_NE(*newer, first[0]);
  EXPECT_TRUE(wt::Exists(first[0]));
  EXPECT_EQ(conv.calls, 3);
}

// Each bundle fails before any conversion. The names "../../../secret.icns", ".." and "a/b.icns"
// are not plain names. "Missing" becomes Missing.icns, which does not exist. In bundle 4 the
// default AppIcon.icns is a folder, not a regular file.
TEST_F(Icons, TheIconMustBeAPlainFileInsideResources) {
  tree_.File("secret.icns", "outside");
  std::vector<testing::Bundle> bundles;
  for (const char* name : {"../../../secret.icns", "..", "a/b.icns", "Missing"}) {
    bundles.push_back({.path = tree_.Path(std::string("Apps/") + std::to_string(bundles.size()) + ".app"),
                       .iconFile = name});
  }
  ASSERT_TRUE(testing::MakeBundles(bundles));
  tree_.Dir("Apps/4.app/Contents/Resources/AppIcon.icns");  // a folder, no iconFile set
  bundles.push_back({.path = tree_.Path("Apps/4.app")});
  CountingConverter conv;
  for (const auto& b : bundles) EXPECT_FALSE(IconPNG(b.path, tree_.Path("cache"), conv)) << b.iconFile;
  EXPECT_EQ(conv.calls, 0);
}

// Runs the real tools at their fixed paths. A 256x256 PNG is packed into AppIcon.icns, and the
// default converter must bring it down to 128x128, since "128x128>" only shrinks larger images.
TEST_F(Icons, RealConversionFitsTheLargestImageTo128Pixels) {
  std::string png = tree_.Path("big.png");
  cmdrun::Command make;
  make.argv = {"/usr/bin/convert", "-size", "256x256", "xc:red", "-alpha", "set", "PNG32:" + png};
  auto r = cmdrun::SystemRunner().Run(make);
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  std::string app = tree_.Path("Apps/Real.app");
  ASSERT_TRUE(testing::MakeBundles({{.path = app}}));
  tree_.Dir("Apps/Real.app/Contents/Resources");
  cmdrun::Command pack;
  pack.argv = {"/usr/bin/png2icns", app + "/Contents/Resources/AppIcon.icns", png};
  r = cmdrun::SystemRunner().Run(pack);
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());

  auto out = IconPNG(app, tree_.Path("cache"));
  ASSERT_TRUE(out) << out.error().message();
  cmdrun::Command id;
  id.argv = {"/usr/bin/identify", "-format", "%m %w %h", *out};
  r = cmdrun::SystemRunner().Run(id);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->out, "PNG 128 128");
}

}  // namespace
}  // namespace halvora::appclean
