/*
 * Tests of the XDG place rules. ParseUserDirs and XdgBaseFolder are checked on plain strings
 * against a fixed home. HoldsHome and IsHomeOrAbove are checked on a temporary tree of folders and
 * links. ReadUserDirs is checked on real files in a temporary config folder. The tree tests remove
 * their temporary folder at the end.
 */
#include "base/xdg_places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/files.h"

namespace halvora::base {
namespace {

using Dirs = std::map<std::string, std::string>;

TEST(UserDirs, ParsesTheFilesFormAndRefusesWhatLeavesTheHome) {
  struct Case {
    const char* what;
    const char* text;
    Dirs want;
  };
  // In "broken quotes and lines", an opening quote with no closing one fails Value, "XDG_" with
  // nothing between it and "=" fails the key-length check, a lowercase name fails the plain-name
  // check, and "OTHER" lacks the prefix.
  const Case cases[] = {
      {"as xdg-user-dirs-update writes it",
       "# This file is written by xdg-user-dirs-update\n"
       "# If you want to change or add directories, just edit the line you're\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       {{"DESKTOP", "/home/ana/Schreibtisch"}, {"DOCUMENTS", "/home/ana/Dokumente"},
        {"DOWNLOAD", "/home/ana/Downloads"}}},
      {"absolute inside the home, nested, spaces, CRLF, indented",
       "  XDG_PICTURES_DIR=\"/home/ana/media/My Pictures\"\r\n\tXDG_MUSIC_DIR=\"${HOME}/media/music/\"\n",
       {{"PICTURES", "/home/ana/media/My Pictures"}, {"MUSIC", "/home/ana/media/music"}}},
      {"unquoted and escaped", "XDG_VIDEOS_DIR=$HOME/Vid\\ eos\nXDG_TEMPLATES_DIR=\"$HOME/a\\\"b\\$c\"\n",
       {{"VIDEOS", "/home/ana/Vid eos"}, {"TEMPLATES", "/home/ana/a\"b$c"}}},
      {"the home itself means not used", "XDG_PUBLICSHARE_DIR=\"$HOME/\"\nXDG_DESKTOP_DIR=\"$HOME\"\n", {}},
      {"outside the home", "XDG_DOCUMENTS_DIR=\"/etc\"\nXDG_MUSIC_DIR=\"/home/anabel/Music\"\nXDG_VIDEOS_DIR=\"/\"\n",
       {}},
      {"dot-dot anywhere", "XDG_DOCUMENTS_DIR=\"$HOME/../bob/Documents\"\nXDG_MUSIC_DIR=\"$HOME/a/../Music\"\n", {}},
      {"what needs a shell", "XDG_DOCUMENTS_DIR=\"$HOMEDIR/Docs\"\nXDG_MUSIC_DIR=\"$HOME/$USER\"\n"
                             "XDG_VIDEOS_DIR=\"$HOME/`id`\"\nXDG_PICTURES_DIR=Pictures\nXDG_DESKTOP_DIR=~/Desktop\n",
       {}},
      {"broken quotes and lines", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\nXDG_DESKTOP_DIR\nXDG_=\"$HOME/x\"\n"
                                  "XDG_desk_DIR=\"$HOME/x\"\nOTHER=\"$HOME/x\"\n= \n",
       {}},
      {"a later line wins, a bad later line takes the folder away",
       "XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\nXDG_MUSIC_DIR=\"$HOME/M\"\nXDG_MUSIC_DIR=\"/etc\"\n",
       {{"DESKTOP", "/home/ana/B"}}},
  };
  // In the last case, MUSIC is first set to "$HOME/M", then "/etc" falls outside the home, so the
  // entry is erased rather than kept from the earlier line.
  for (const Case& c : cases) EXPECT_EQ(ParseUserDirs(c.text, "/home/ana"), c.want) << c.what;
  // The home is cleaned before it replaces $HOME, so its trailing slash does not double the
  // separator in the folder.
  EXPECT_EQ(ParseUserDirs("XDG_MUSIC_DIR=\"$HOME/M\"\n", "/home/ana/"), (Dirs{{"MUSIC", "/home/ana/M"}}));
  // ParseUserDirs returns nothing at once when the cleaned home is "/".
  EXPECT_TRUE(ParseUserDirs("XDG_MUSIC_DIR=\"/M\"\n", "/").empty()) << "a home of / holds everything";
  EXPECT_TRUE(ParseUserDirs("XDG_MUSIC_DIR=\"$HOME/M\"\n", "").empty());
}

TEST(UserDirs, BaseFoldersFollowOnlyAnAbsoluteValue) {
  EXPECT_EQ(XdgBaseFolder("/data/cache/", ".cache", "/home/ana"), "/data/cache");
  EXPECT_EQ(XdgBaseFolder("", ".cache", "/home/ana"), "/home/ana/.cache");
  // A relative value is ignored, so the fallback under the home is used.
  EXPECT_EQ(XdgBaseFolder("cache", ".local/share", "/home/ana"), "/home/ana/.local/share");
  // With no absolute value and no absolute home, there is nothing to join, so the result is "".
  EXPECT_EQ(XdgBaseFolder("", ".cache", ""), "");
  EXPECT_EQ(XdgBaseFolder("", ".cache", "relative"), "");
  // The home or a folder holding it is no base folder: the default stands.
  EXPECT_EQ(XdgBaseFolder("/home/ana", ".cache", "/home/ana/"), "/home/ana/.cache");
  EXPECT_EQ(XdgBaseFolder("/home/ana/", ".local/state", "/home/ana"), "/home/ana/.local/state");
  // "/home" holds the home because "/home/ana" starts with "/home/".
  EXPECT_EQ(XdgBaseFolder("/home", ".cache", "/home/ana"), "/home/ana/.cache");
  EXPECT_EQ(XdgBaseFolder("/", ".cache", "/home/ana"), "/home/ana/.cache");
  // "/home/an" is only a string prefix. PathHolds compares against v + "/", so "/home/an/" does
  // not match and the value stands.
  EXPECT_EQ(XdgBaseFolder("/home/an", ".cache", "/home/ana"), "/home/an");
  EXPECT_EQ(XdgBaseFolder("/home/ana/c", ".cache", "/home/ana"), "/home/ana/c");
  // With the home unknown, only "/" counts as holding it, and no fallback can be built.
  EXPECT_EQ(XdgBaseFolder("/", ".cache", ""), "") << "the root holds every home";
}

// A variable naming the home through the file system (a link to it, a
// link to a folder above it, a path with "." in it) names the home all the
// same; a folder beside the home or inside it does not.
TEST(UserDirs, AFolderHoldsTheHomeHoweverItIsNamed) {
  auto tmp = MakeTempDir("hv-holds-home-");
  ASSERT_TRUE(tmp);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(tmp->c_str(), real), nullptr);
  // The home is built from the resolved temporary path, so its cleaned form and its resolved form
  // are the same string.
  const std::string root = real, home = root + "/home/ana";
  ASSERT_TRUE(MakeDirs(home + "/tmp", 0700));
  ASSERT_TRUE(MakeDirs(root + "/home/bob", 0700));
  ASSERT_TRUE(MakeDirs(root + "/links", 0700));
  ASSERT_EQ(::symlink(home.c_str(), (root + "/links/home").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/home").c_str(), (root + "/links/homes").c_str()), 0);
  ASSERT_EQ(::symlink(".", (home + "/self").c_str()), 0);
  // links/home leads to the home, links/homes to the folder above it, self back to the home
  // itself, and links/tmp to a folder inside the home.
  ASSERT_EQ(::symlink((home + "/tmp").c_str(), (root + "/links/tmp").c_str()), 0);
  struct Case {
    std::string folder;
    bool holds;
  };
  const Case cases[] = {
      {home, true},
      {home + "/", true},
      {root + "/links/home", true},
      {root + "/links/home/", true},
      {root + "/links/homes", true},
      {home + "/self", true},
      {root + "/links/homes/ana/.", true},
      {root, true},
      {"/", true},
      {home + "/tmp", false},
      {root + "/links/tmp", false},
      {root + "/home/bob", false},
      {root + "/links/missing", false},
      {"relative", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HoldsHome(c.folder, home), c.holds) << c.folder;
    // The fallback under the home comes back exactly when the folder holds the home or is not
    // absolute.
    EXPECT_EQ(XdgBaseFolder(c.folder, ".cache", home) == home + "/.cache", c.holds || c.folder == "relative")
        << c.folder;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root + "/links/homes").c_str(), &st), 0);
  // The stat follows links/homes to root/home. IsHomeOrAbove climbs from the home toward "/" and
  // matches that folder's device and inode.
  EXPECT_TRUE(IsHomeOrAbove(st, home));
  ASSERT_EQ(::stat((home + "/tmp").c_str(), &st), 0);
  EXPECT_FALSE(IsHomeOrAbove(st, home));
  // A home that is not absolute fails before any stat.
  EXPECT_FALSE(IsHomeOrAbove(st, ""));
  ASSERT_TRUE(RemoveAll(root));
}

TEST(UserDirs, TheFileIsReadOnlyWhenItIsThere) {
  auto tmp = MakeTempDir("hv-user-dirs-");
  ASSERT_TRUE(tmp);
  const std::string home = *tmp, config = home + "/.config";
  ASSERT_TRUE(MakeDirs(config, 0755));
  // The open fails, so the result is nullopt, not an empty map.
  EXPECT_EQ(ReadUserDirs(config, home), std::nullopt) << "absent: the English names hold";
  ASSERT_TRUE(WriteFileAtomic(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", 0644));
  EXPECT_EQ(ReadUserDirs(config, home), (Dirs{{"DOCUMENTS", home + "/Dokumente"}}));
  ASSERT_TRUE(WriteFileAtomic(config + "/user-dirs.dirs", "# nothing set\n", 0644));
  // A file with no entries yields an empty map, which keeps the English names from applying.
  EXPECT_EQ(ReadUserDirs(config, home), Dirs{}) << "there but empty: no folder, not the English ones";

  // A folder or a fifo where the file belongs is no file (and a fifo never
  // blocks the read); a link is followed with the home owner's own rights.
  ASSERT_EQ(::unlink((config + "/user-dirs.dirs").c_str()), 0);
  ASSERT_EQ(::mkfifo((config + "/user-dirs.dirs").c_str(), 0644), 0);
  // O_NONBLOCK keeps the open of a fifo from blocking, and the S_ISREG check then refuses it.
  EXPECT_EQ(ReadUserDirs(config, home), std::nullopt);
  ASSERT_EQ(::unlink((config + "/user-dirs.dirs").c_str()), 0);
  ASSERT_TRUE(MakeDirs(home + "/dotfiles", 0755));
  ASSERT_TRUE(WriteFileAtomic(home + "/dotfiles/dirs", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", 0644));
  ASSERT_EQ(::symlink((home + "/dotfiles/dirs").c_str(), (config + "/user-dirs.dirs").c_str()), 0);
  // The O_NOFOLLOW open fails with ELOOP. The test's process owns the temporary home it made, so
  // the second open follows the link.
  EXPECT_EQ(ReadUserDirs(config, home), (Dirs{{"MUSIC", home + "/Musik"}}));
  EXPECT_EQ(DefaultUserDirName("DOWNLOAD"), "Downloads");
  EXPECT_EQ(DefaultUserDirName("NOPE"), "");
  ASSERT_TRUE(RemoveAll(home));
}

}  // namespace
}  // namespace halvora::base
