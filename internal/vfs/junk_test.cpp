// Which drive paths are Finder's and Spotlight's own files.
#include "vfs/junk.h"

#include <gtest/gtest.h>

namespace halvora::vfs {
namespace {

TEST(Junk, PathTable) {
  struct Case {
    const char* path;
    bool junk;
  } cases[] = {
      {"/.DS_Store", true},
      {"/Docs/.DS_Store", true},
      {"/Docs/._report.pdf", true},
      {"/._", true},
      {"/.Trashes/501/x", true},
      {"/.fseventsd", true},
      {"/Docs/.Spotlight-V100/Store-V2/db", true},
      {"/Deep/down/.TemporaryItems/folders.501/tmp.txt", true},
      {"/.VolumeIcon.icns", true},
      {"/.metadata_never_index", true},
      {"/Docs/_report.pdf", false},
      {"/Docs/.hidden", false},
      {"/Docs/._", true},
      {"/", false},
      {"", false},
      // Only whole elements count, never a part of a name.
      {"/Docs/my.DS_Store", false},
      {"/.Trashes2/x", false},
      {"/Docs/notes.fseventsd.txt", false},
      // The plain files of the name list are not folders: what sits below one is a drive file.
      {"/.DS_Store.d/file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMacOSJunk(c.path), c.junk) << c.path;
}

TEST(Junk, FoldersThatMayNeverBeCreated) {
  for (const char* p : {"/.Trashes", "/Docs/.Trashes", "/.fseventsd", "/a/.Spotlight-V100", "/.TemporaryItems"}) {
    EXPECT_TRUE(isJunkDir(p)) << p;
  }
  // .DS_Store is junk, but it is the other test that refuses it as a folder.
  for (const char* p : {"/.DS_Store", "/Docs", "/.Trashes/501", "/", ""}) {
    EXPECT_FALSE(isJunkDir(p)) << p;
  }
  EXPECT_TRUE(IsMacOSJunk("/.DS_Store"));
}

TEST(Junk, Sidecar) {
  EXPECT_EQ(sidecar("/Docs/a.txt"), "/Docs/._a.txt");
  EXPECT_EQ(sidecar("/a.txt"), "/._a.txt");
  EXPECT_EQ(sidecar("/Deep/Folder/b c.pdf"), "/Deep/Folder/._b c.pdf");
  EXPECT_TRUE(IsMacOSJunk(sidecar("/Docs/a.txt")));
}

}  // namespace
}  // namespace halvora::vfs
