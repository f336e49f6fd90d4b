// The mount table: escaped fields, optional fields before the separator,
// malformed lines, and a read of this process's real table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "macos/mount_table.h"

namespace halvora::macos {
namespace {

TEST(MountTableTest, ParsesFixture) {
  // Lines as the kernel writes them: no optional fields, several, an empty
  // source, escapes in every field, and lines that are not mount entries.
  const char* text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "97 27 0:52 / /home/u/My\\040Drive rw,nosuid,nodev shared:40 master:2 - fuse.halvora "
      "halvora\\040nfs rw,user_id=1000\n"
      "98 27 0:53 / /mnt/tab\\011nl\\012back\\134slash rw - tmpfs  rw\n"
      "99 27 8:1 /sub /srv/odd\\\\x\\9 rw - ext4 /dev/sda1 rw\n"
      "garbage line\n"
      "100 27 8:x / /bad rw - ext4 /dev/sdb rw\n"
      "101 27 8:2 / /no-separator rw ext4 /dev/sdc rw\n"
      "\n"
      "102 27 253:4 / /last rw - xfs /dev/mapper/vg-root rw";
  auto got = ParseMountInfo(text);
  std::vector<MountEntry> want = {
      {"proc", "/proc", "proc", makedev(0, 20), 21, 27},
      {"halvora nfs", "/home/u/My Drive", "fuse.halvora", makedev(0, 52), 97, 27},
      {"", "/mnt/tab\tnl\nback\\slash", "tmpfs", makedev(0, 53), 98, 27},
      // A backslash not followed by an octal escape is kept as it is.
      {"/dev/sda1", "/srv/odd\\\\x\\9", "ext4", makedev(8, 1), 99, 27},
      {"/dev/mapper/vg-root", "/last", "xfs", makedev(253, 4), 102, 27},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].source, want[i].source) << i;
    EXPECT_EQ(got[i].mount_point, want[i].mount_point) << i;
    EXPECT_EQ(got[i].fs_type, want[i].fs_type) << i;
    EXPECT_EQ(got[i].device, want[i].device) << i;
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].parent, want[i].parent) << i;
  }
}

TEST(MountTableTest, RealTableMatchesStat) {
  auto table = ReadMountTable();
  ASSERT_TRUE(table) << table.error().message();
  // The last entry at a mount point is the one in force.
  const MountEntry* root = nullptr;
  const MountEntry* proc = nullptr;
  for (const auto& e : *table) {
    if (e.mount_point == "/") root = &e;
    if (e.mount_point == "/proc") proc = &e;
  }
  ASSERT_NE(root, nullptr);
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(proc->fs_type, "proc");
  struct stat st;
  ASSERT_EQ(::stat("/proc", &st), 0);
  EXPECT_EQ(proc->device, st.st_dev);
  EXPECT_FALSE(root->fs_type.empty());
}

}  // namespace
}  // namespace halvora::macos
