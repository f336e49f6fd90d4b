#include "base/xdg_places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  for (const Case& c : cases) EXPECT_EQ(ParseUserDirs(c.text, "/home/ana"), c.want) << c.what;
  EXPECT_EQ(ParseUserDirs("XDG_MUSIC_DIR=\"$HOME/M\"\n", "/home/ana/"), (Dirs{{"MUSIC", "/home/ana/M"}}));
  EXPECT_TRUE(ParseUserDirs("XDG_MUSIC_DIR=\"/M\"\n", "/").empty()) << "a home of / holds everything";
  EXPECT_TRUE(ParseUserDirs("XDG_MUSIC_DIR=\"$HOME/M\"\n", "").empty());
}

TEST(UserDirs, BaseFoldersFollowOnlyAnAbsoluteValue) {
  EXPECT_EQ(XdgBaseFolder("/data/cache/", ".cache", "/home/ana"), "/data/cache");
  EXPECT_EQ(XdgBaseFolder("", ".cache", "/home/ana"), "/home/ana/.cache");
  EXPECT_EQ(XdgBaseFolder("cache", ".local/share", "/home/ana"), "/home/ana/.local/share");
  EXPECT_EQ(XdgBaseFolder("", ".cache", ""), "");
  EXPECT_EQ(XdgBaseFolder("", ".cache", "relative"), "");
  // The home or a folder holding it is no base folder: the default stands.
  EXPECT_EQ(XdgBaseFolder("/home/ana", ".cache", "/home/ana/"), "/home/ana/.cache");
  EXPECT_EQ(XdgBaseFolder("/home/ana/", ".local/state", "/home/ana"), "/home/ana/.local/state");
  EXPECT_EQ(XdgBaseFolder("/home", ".cache", "/home/ana"), "/home/ana/.cache");
  EXPECT_EQ(XdgBaseFolder("/", ".cache", "/home/ana"), "/home/ana/.cache");
  EXPECT_EQ(XdgBaseFolder("/home/an", ".cache", "/home/ana"), "/home/an");
  EXPECT_EQ(XdgBaseFolder("/home/ana/c", ".cache", "/home/ana"), "/home/ana/c");
  EXPECT_EQ(XdgBaseFolder("/", ".cache", ""), "") << "the root holds every home";
}

TEST(UserDirs, TheFileIsReadOnlyWhenItIsThere) {
  auto tmp = MakeTempDir("hv-user-dirs-");
  ASSERT_TRUE(tmp);
  const std::string home = *tmp, config = home + "/.config";
  ASSERT_TRUE(MakeDirs(config, 0755));
  EXPECT_EQ(ReadUserDirs(config, home), std::nullopt) << "absent: the English names hold";
  ASSERT_TRUE(WriteFileAtomic(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", 0644));
  EXPECT_EQ(ReadUserDirs(config, home), (Dirs{{"DOCUMENTS", home + "/Dokumente"}}));
  ASSERT_TRUE(WriteFileAtomic(config + "/user-dirs.dirs", "# nothing set\n", 0644));
  EXPECT_EQ(ReadUserDirs(config, home), Dirs{}) << "there but empty: no folder, not the English ones";

  // A folder or a fifo where the file belongs is no file (and a fifo never
  // blocks the read); a link is followed with the home owner's own rights.
  ASSERT_EQ(::unlink((config + "/user-dirs.dirs").c_str()), 0);
  ASSERT_EQ(::mkfifo((config + "/user-dirs.dirs").c_str(), 0644), 0);
  EXPECT_EQ(ReadUserDirs(config, home), std::nullopt);
  ASSERT_EQ(::unlink((config + "/user-dirs.dirs").c_str()), 0);
  ASSERT_TRUE(MakeDirs(home + "/dotfiles", 0755));
  ASSERT_TRUE(WriteFileAtomic(home + "/dotfiles/dirs", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", 0644));
  ASSERT_EQ(::symlink((home + "/dotfiles/dirs").c_str(), (config + "/user-dirs.dirs").c_str()), 0);
  EXPECT_EQ(ReadUserDirs(config, home), (Dirs{{"MUSIC", home + "/Musik"}}));
  EXPECT_EQ(DefaultUserDirName("DOWNLOAD"), "Downloads");
  EXPECT_EQ(DefaultUserDirName("NOPE"), "");
  ASSERT_TRUE(RemoveAll(home));
}

}  // namespace
}  // namespace halvora::base
