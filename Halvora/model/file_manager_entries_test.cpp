#include "Halvora/model/file_manager_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/files.h"

namespace halvora::app {
namespace {

// A folder name that breaks every naive quoting: spaces, both quotes, a
// dollar, a back quote, a percent and a backslash.
constexpr char kAwkwardDir[] = "my app's \"dir\" $HOME `id` 100% a\\b";

class Entries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("fm-entries");
    ASSERT_TRUE(d);
    dir_ = *d;
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::MakeDirs(home_, 0700));
    setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    // The "app": records its arguments, one a line.
    const std::string bin = dir_ + "/" + kAwkwardDir;
    ASSERT_TRUE(base::MakeDirs(bin, 0755));
    program_ = bin + "/halvora-app";
    ASSERT_TRUE(base::WriteFileAtomic(program_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ARGS_OUT\"\n", 0755));
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    (void)base::RemoveAll(dir_);
  }

  // Runs argv in folder cwd and gives what the app was called with.
  std::string Run(const std::vector<std::string>& argv, const std::string& cwd = "/") {
    const std::string out = dir_ + "/args";
    std::remove(out.c_str());
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ARGS_OUT", out.c_str(), 1);
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> v;
      for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0];
    auto got = base::ReadFile(out);
    return got ? *got : "<not run>";
  }

  std::string dir_, home_, program_;
};

TEST_F(Entries, EveryEntryRunsTheAppWithTheFilesWhateverItsFolderIsCalled) {
  ASSERT_TRUE(InstallFileManagerEntries(home_, program_));
  const EntryPlaces places = EntryPlaces::ForHome(home_);
  const std::string want = "--copy-drive-link\n--\n/d/a file\n-rf\n";
  const std::string wantPublic = "--copy-public-drive-link\n--\n/d/a file\n-rf\n";

  // Nautilus runs the script with the selected paths as its arguments.
  const std::string script = places.nautilusScripts + "/" + kCopyLinkTitle;
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(Run({script, "/d/a file", "/-rf"}), "--copy-drive-link\n--\n/d/a file\n/-rf\n");
  EXPECT_EQ(Run({places.nautilusScripts + "/" + kCopyPublicLinkTitle, "/d/a file", "/-rf"}),
            "--copy-public-drive-link\n--\n/d/a file\n/-rf\n");
  // It runs them in the folder it shows, named relative to it: the app,
  // which may run in another folder, gets them made absolute.
  char real[PATH_MAX];
  ASSERT_NE(::realpath((dir_ + "/" + kAwkwardDir).c_str(), real), nullptr);
  const std::string shown = real;
  EXPECT_EQ(Run({script, "a file", "-rf", "sub/x", "file:///d/y"}, shown),
            "--copy-drive-link\n--\n" + shown + "/a file\n" + shown + "/-rf\n" + shown + "/sub/x\nfile:///d/y\n");

  // Thunar reads the command as XML text, turns %% into % and %F into the
  // quoted paths, and splits it as a shell does.
  auto xml = base::ReadFile(places.thunarActions);
  ASSERT_TRUE(xml);
  const auto at = xml->find("<command>"), end = xml->find("</command>");
  ASSERT_NE(at, std::string::npos);
  std::string command = xml->substr(at + 9, end - at - 9);
  for (auto [from, to] : {std::pair{"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t p; (p = command.find(from)) != std::string::npos;) command.replace(p, std::string(from).size(), to);
  }
  std::string expanded;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == '%') {
      expanded += '%';
      ++i;
    } else if (command[i] == '%' && i + 1 < command.size() && command[i + 1] == 'F') {
      expanded += "'/d/a file' '-rf'";
      ++i;
    } else {
      expanded += command[i];
    }
  }
  EXPECT_EQ(Run({"/bin/sh", "-c", expanded}), want) << command;

  // The KDE menu's Exec line keeps the folder as one quoted word.
  auto kde = base::ReadFile(places.kdeServiceMenu);
  ASSERT_TRUE(kde);
  EXPECT_NE(kde->find("Exec=\"" + dir_), std::string::npos) << *kde;
  EXPECT_NE(kde->find("--copy-public-drive-link -- %F"), std::string::npos);

  EXPECT_FALSE(InstallFileManagerEntries(home_, "/bin/a\nb"));
}

TEST_F(Entries, ThunarKeepsTheUsersOwnActions) {
  const std::string users =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n\t<name>Open Terminal Here</name>\n"
      "\t<unique-id>1234-1</unique-id>\n\t<command>exo-open --launch TerminalEmulator %f</command>\n</action>\n"
      "</actions>\n";
  const EntryPlaces places = EntryPlaces::ForHome(home_);
  ASSERT_TRUE(base::MakeDirs(home_ + "/.config/Thunar", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(places.thunarActions, users, 0644));

  // Installed twice (the app moved): ours once each, pointing at the new place.
  ASSERT_TRUE(InstallFileManagerEntries(home_, "/old/halvora-app"));
  ASSERT_TRUE(InstallFileManagerEntries(home_, program_));
  auto xml = base::ReadFile(places.thunarActions);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("Open Terminal Here"), std::string::npos);
  EXPECT_EQ(xml->find("/old/"), std::string::npos);
  size_t ours = 0;
  for (size_t p = 0; (p = xml->find("<unique-id>halvora-", p)) != std::string::npos; ++p) ++ours;
  EXPECT_EQ(ours, 2u);

  ASSERT_TRUE(RemoveFileManagerEntries(home_));
  EXPECT_EQ(*base::ReadFile(places.thunarActions), users);
  EXPECT_FALSE(base::ReadFile(places.kdeServiceMenu));
  EXPECT_FALSE(base::ReadFile(places.nautilusScripts + "/" + kCopyLinkTitle));
  // Nothing there: removing again is no failure.
  EXPECT_TRUE(RemoveFileManagerEntries(home_));

  // No file of the user's: a new one holding only ours.
  auto fresh = ThunarWithEntries("", program_);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->starts_with("<?xml")) << *fresh;
  EXPECT_EQ(ThunarWithoutEntries(*fresh), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n</actions>\n");
}

}  // namespace
}  // namespace halvora::app
