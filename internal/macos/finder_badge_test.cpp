// The badge: the tag bytes are a valid binary plist of the one tag, land
// byte for byte on a regular file, never reach the target of a link, and
// the template file appears on the first badge.
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "macos/finder_badge.h"

namespace halvora::macos {
namespace {

// The attribute's value, or nullopt with errno when it is missing.
std::optional<std::string> Attr(const std::string& path, const char* name) {
  char buf[256];
  ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

TEST(FinderBadgeTest, TagIsOneTagInABinaryPlist) {
  std::string_view tag = CloudOnlyTagPlist();
  ASSERT_EQ(tag.size(), 57u);
  plist_t root = nullptr;
  plist_from_bin(tag.data(), static_cast<uint32_t>(tag.size()), &root);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(plist_get_node_type(root), PLIST_ARRAY);
  ASSERT_EQ(plist_array_get_size(root), 1u);
  char* s = nullptr;
  plist_get_string_val(plist_array_get_item(root, 0), &s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), "Cloud Only\n4");
  std::free(s);
  plist_free(root);
}

TEST(FinderBadgeTest, TagOnFileNeverOnLinkTarget) {
  auto dir = base::MakeTempDir("hv-badge");
  ASSERT_TRUE(dir);
  const std::string cache = *dir + "/cache";
  ASSERT_TRUE(base::MakeDirs(cache, 0700));
  const std::string file = *dir + "/report.pdf";
  const std::string target = *dir + "/target.pdf";
  const std::string link = *dir + "/offloaded.pdf";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(target, "y", 0644));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  if (::lsetxattr(file.c_str(), "user.hv-probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
  }

  ApplyFinderCloudBadge(cache, link);
  ApplyFinderCloudBadge(cache, file);

  auto tag = Attr(file, kUserTagsAttr);
  ASSERT_TRUE(tag);
  const unsigned char want[57] = {
      0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30, 0xA1, 0x01, 0x5C, 0x43, 0x6C, 0x6F, 0x75,
      0x64, 0x20, 0x4F, 0x6E, 0x6C, 0x79, 0x0A, 0x34, 0x08, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x17};
  EXPECT_EQ(*tag, std::string(reinterpret_cast<const char*>(want), sizeof want));
  // Without an icon nothing else is written.
  EXPECT_FALSE(Attr(file, kResourceForkAttr));
  EXPECT_FALSE(Attr(file, kFinderInfoAttr));

  EXPECT_FALSE(Attr(target, kUserTagsAttr));
  EXPECT_FALSE(Attr(target, kResourceForkAttr));
  EXPECT_FALSE(Attr(target, kFinderInfoAttr));

  // Badging again replaces the value rather than failing on an existing one.
  ASSERT_EQ(::lsetxattr(file.c_str(), kUserTagsAttr, "old", 3, 0), 0);
  ApplyFinderCloudBadge(cache, file);
  EXPECT_EQ(Attr(file, kUserTagsAttr)->size(), 57u);

  // This is the process's first badge, so the template went to this cache.
  auto tmpl = base::ReadFile(cache + "/.cloud-icon-template");
  ASSERT_TRUE(tmpl);
  EXPECT_EQ(*tmpl, "halvora");

  // A file that is not there is no reason to complain.
  ApplyFinderCloudBadge(cache, *dir + "/gone");
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace halvora::macos
