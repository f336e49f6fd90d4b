// The archive format against real readers and writers (GNU tar, gzip,
// python's tarfile), and the unpacking against archives built to escape.
#include "tiering/tar_gz.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "tiering/test_files.h"
#include "walk/walk.h"

namespace halvora::tiering {
namespace {

using std::chrono::system_clock;

// Runs one external tool with a 120-second limit. A tool that could not be started counts as a
// non-fatal test failure and yields an empty Output. The exit result is left to the caller, who
// checks ok() and reads out and err.
cmdrun::Output Tool(std::vector<std::string> argv, const std::string& dir = {}) {
  cmdrun::SystemRunner r;
  cmdrun::Command c;
  c.argv = std::move(argv);
  c.dir = dir;
  c.timeout = std::chrono::seconds(120);
  auto out = r.Run(c);
  EXPECT_TRUE(out) << c.argv[0] << ": " << (out ? "" : out.error().message());
  return out ? *out : cmdrun::Output{};
}

using testing::Write;

// Sets both access and modification time to sec with zero nanoseconds, on the path itself rather
// than what a link points to. The ASSERT returns only from this helper, so the calling test
// continues after a failure.
void SetMtime(const std::string& path, time_t sec) {
  timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every entry below root: kind, permission bits, size, seconds of mtime
// (folders and files), link target, contents.
std::map<std::string, std::string> Describe(const std::string& root) {
  // Keys are paths relative to root, so two trees built in different places compare equal. A file
  // with mode 0600, time 1000000000 and contents "secret" reads "file 600 t1000000000 secret".
  std::map<std::string, std::string> out;
  walk::Walk(root, {}, [&](const walk::Entry& e) {
    // The root itself is left out. This lets the source folder and an extraction destination with
    // a different name or time be compared.
    if (e.depth == 0) return walk::Action::kContinue;
    std::string rel = e.path.substr(root.size() + 1);
    std::ostringstream d;
    if (e.IsSymlink()) {
      char buf[4096];
      ssize_t n = ::readlinkat(e.dir_fd, e.name.c_str(), buf, sizeof buf);
      // A link is described only by its target, so link modes and times never take part in the
      // comparison. The n > 0 guard keeps readlinkat's -1 from becoming a huge string length.
      d << "link->" << std::string(buf, n > 0 ? n : 0);
    } else {
      d << (e.IsDir() ? "dir " : "file ") << std::oct << (e.st.st_mode & 07777) << std::dec << " t"
        << e.st.st_mtim.tv_sec;
      if (!e.IsDir()) {
        auto data = base::ReadFile(e.path);
        d << " " << (data ? *data : "<unreadable>");
      }
    }
    out[rel] = d.str();
    return walk::Action::kContinue;
  });
  return out;
}

// Each test gets its own fresh temporary folder. TearDown removes it and ignores any failure.
class TarGzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("hv-targz-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // The folder the tests pack, with what makes tar headers hard: a path of
  // 150 bytes, a name too long for ustar, non-ASCII names, links, an empty
  // folder and file, a private mode and old times.
  std::string RichTree() {
    // As archived, the deep file's name is "Proj/" plus three 41-byte folder parts plus
    // "deep.txt", which is 136 bytes. That is more than the 100-byte ustar name field holds, so it
    // must be split into the prefix field.
    const std::string a = dir_ + "/src/Proj";
    const std::string deep = a + "/" + std::string(40, 'd') + "/" + std::string(40, 'e') + "/" +
                             std::string(40, 'f') + "/deep.txt";
    Write(deep, "deep");
    // The leaf alone is 124 bytes. No slash split can fit it into ustar's name field, so the
    // writer needs a pax header here.
    Write(a + "/" + std::string(120, 'n') + ".txt", "long name");
    Write(a + "/café/日本語.txt", "non-ascii");
    Write(a + "/private.key", "secret", 0600);
    Write(a + "/zero", "");
    Write(a + "/bin/run.sh", "#!/bin/sh\n", 0755);
    EXPECT_EQ(::symlink("private.key", (a + "/link").c_str()), 0);
    EXPECT_EQ(::symlink("../nowhere", (a + "/dangling").c_str()), 0);
    EXPECT_TRUE(base::MakeDirs(a + "/empty", 0755));
    // Old times, folders after their contents.
    for (auto p : {deep, a + "/private.key", a + "/zero", a + "/café/日本語.txt"}) SetMtime(p, 1000000000);
    for (auto p : {a + "/" + std::string(40, 'd') + "/" + std::string(40, 'e') + "/" + std::string(40, 'f'),
                   a + "/café", a + "/empty", a}) {
      SetMtime(p, 1000000000 + 3600);
    }
    return a;
  }

  std::string dir_;
};

TEST_F(TarGzTest, GnuTarListsTheFoldersEntriesWithoutOwnerNames) {
  const std::string a = dir_ + "/A";
  Write(a + "/b/c.txt", "hello");
  Write(a + "/.DS_Store", "finder");
  const std::string tgz = dir_ + "/a.tar.gz";
  // keepAll is off. The count of 3 and the listing below show .DS_Store left out of the archive.
  auto n = writeTarGz(base::Context::Background(), a, tgz, false, {});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);

  auto list = Tool({"tar", "-tzvf", tgz});
  ASSERT_TRUE(list.ok()) << list.err;
  std::vector<std::string> names;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string mode, owner, size, date, time, name;
    // GNU tar's verbose line is mode, owner/group, size, date, time, name. The owner field holding
    // only digits and '/' means the headers carry numeric ids and no user or group names.
    f >> mode >> owner >> size >> date >> time >> name;
    EXPECT_TRUE(std::all_of(owner.begin(), owner.end(), [](char c) { return std::isdigit(c) || c == '/'; }))
        << line;
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A/", "A/b/", "A/b/c.txt"}));
  EXPECT_TRUE(Tool({"gzip", "-t", tgz}).ok());
  auto v = verifyTarGz(tgz);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, 3);

  struct stat st;
  ASSERT_EQ(::stat(tgz.c_str(), &st), 0);
  // The archive is created with mode 0600 whatever the umask allows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TarGzTest, RichTreeRoundTripsThroughGnuTarPythonAndOurExtractor) {
  const std::string a = RichTree();
  const std::string tgz = dir_ + "/p.tar.gz";
  PackedList packed;
  auto n = writeTarGz(base::Context::Background(), a, tgz, true, {}, &packed);
  ASSERT_TRUE(n) << n.error().message();
  // With keepAll on, every written entry is recorded once in packed, so the two counts match.
  EXPECT_EQ(static_cast<size_t>(*n), packed.size());
  EXPECT_TRUE(Tool({"gzip", "-t", tgz}).ok());
  const auto want = Describe(a);

  // GNU tar.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/gnu", 0755));
  auto x = Tool({"tar", "-xzf", tgz, "-C", dir_ + "/gnu"});
  ASSERT_TRUE(x.ok()) << x.err;
  // --no-dereference compares links as links, which also lets the dangling link compare equal
  // instead of failing.
  auto diff = Tool({"diff", "-r", "--no-dereference", a, dir_ + "/gnu/Proj"});
  EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
  // diff does not compare modes or times; Describe does, so both checks are needed.
  EXPECT_EQ(Describe(dir_ + "/gnu/Proj"), want);

  // python's tarfile sees the same names and kinds.
  auto py = Tool({"python3", "-c",
                 "import sys,tarfile\n"
                 "for m in tarfile.open(sys.argv[1]).getmembers():\n"
                 "  print(m.type.decode(), m.uname == '' and m.gname == '', m.name)\n",
                 tgz});
  ASSERT_TRUE(py.ok()) << py.err;
  // tarfile's type codes are '0' regular file, '2' symbolic link and '5' folder. "True" means both
  // owner names are empty.
  EXPECT_NE(py.out.find("0 True Proj/café/日本語.txt\n"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("2 True Proj/link\n"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("5 True Proj/empty\n"), std::string::npos) << py.out;
  // The script prints one line per member, so the line count equals the entry count writeTarGz
  // returned.
  EXPECT_EQ(std::count(py.out.begin(), py.out.end(), '\n'), *n);

  // Ours, with folder times set after their contents.
  ASSERT_TRUE(extractTarGz(tgz, dir_ + "/ours"));
  EXPECT_EQ(Describe(dir_ + "/ours"), want);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/ours").c_str(), &st), 0);
  // The destination keeps Proj's time, 1000000000 + 3600. Creating its contents would have moved
  // that time, so it must be set after them.
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000 + 3600);
}

TEST_F(TarGzTest, ExtractsWhatGnuTarWritesWithItsTimes) {
  const std::string a = RichTree();
  const std::string tgz = dir_ + "/gnu.tar.gz";
  // Run inside src, so GNU tar's entries start with Proj/, just as ours do.
  auto c = Tool({"tar", "--format=pax", "-czf", tgz, "Proj"}, dir_ + "/src");
  ASSERT_TRUE(c.ok()) << c.err;
  ASSERT_TRUE(extractTarGz(tgz, dir_ + "/out"));
  EXPECT_EQ(Describe(dir_ + "/out"), Describe(a));
}

TEST_F(TarGzTest, ProjectLeavesArtifactFoldersOutAndTheChangeCheckIgnoresThem) {
  const std::string a = dir_ + "/app";
  Write(a + "/package.json", "{}");
  Write(a + "/node_modules/x/index.js", "module");
  Write(a + "/src/main.js", "main");
  const std::string tgz = dir_ + "/a.tar.gz";
  PackedList packed;
  auto start = system_clock::now();
  auto n = writeTarGz(base::Context::Background(), a, tgz, false, {}, &packed);
  ASSERT_TRUE(n);
  // node_modules is left out with keepAll off. packed has no key for it either.
  EXPECT_EQ(*n, 4);  // app/, package.json, src/, src/main.js
  EXPECT_FALSE(packed.count("node_modules"));

  Write(a + "/node_modules/y.js", "new");
  // A new file under node_modules is not reported, because the check skips that folder the way the
  // packing did.
  EXPECT_EQ(changedSince(a, start, false, &packed), "");
  // An app is kept whole, so the same folder is a change there.
  EXPECT_EQ(changedSince(a, start, true, &packed), "node_modules");

  auto all = writeTarGz(base::Context::Background(), a, tgz, true, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 8);
}

// What the final check must notice after packing: each of these was not in
// the archive (or not as packed), and removing the folder would lose it.
TEST_F(TarGzTest, ChangeCheckSeesWhatThePackingMissed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& a, const std::string& outside)> change;
    std::string want;
  };
  // Each case starts from one packed file, old.txt. want is the relative path changedSince should
  // report, or "" for nothing.
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, ""},
      {"appended", [](auto& a, auto&) { Write(a + "/old.txt", "old plus"); }, "old.txt"},
      {"moved in with an old time",
       [](auto& a, auto& outside) {
         Write(outside + "/kept.txt", "moved");
         SetMtime(outside + "/kept.txt", 900000000);
         ASSERT_EQ(::rename((outside + "/kept.txt").c_str(), (a + "/kept.txt").c_str()), 0);
       },
       "kept.txt"},
      {"renamed over a packed file with its own old time",
       [](auto& a, auto& outside) {
         Write(outside + "/x", "same");
         SetMtime(outside + "/x", 1000000000);
         ASSERT_EQ(::rename((outside + "/x").c_str(), (a + "/old.txt").c_str()), 0);
       },
       "old.txt"},
      {"new empty folder", [](auto& a, auto&) { ASSERT_EQ(::mkdir((a + "/new").c_str(), 0755), 0); }, "new"},
      {"new link", [](auto& a, auto&) { ASSERT_EQ(::symlink("old.txt", (a + "/ln").c_str()), 0); }, "ln"},
      {"Finder's file", [](auto& a, auto&) { Write(a + "/.DS_Store", "x"); }, ""},
      {"removed file", [](auto& a, auto&) { ASSERT_EQ(::unlink((a + "/old.txt").c_str()), 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = dir_ + "/case";
    const std::string outside = dir_ + "/outside";
    // RemoveAll must succeed on a path that does not exist yet, as in the first round.
    ASSERT_TRUE(base::RemoveAll(a));
    ASSERT_TRUE(base::RemoveAll(outside));
    ASSERT_TRUE(base::MakeDirs(outside, 0755));
    Write(a + "/old.txt", "old");
    SetMtime(a + "/old.txt", 1000000000);
    PackedList packed;
    // start lies before the packing. old.txt's time of 1000000000 is far older than start, so an
    // untouched file is never reported for its time.
    const auto start = system_clock::now() - std::chrono::seconds(5);
    ASSERT_TRUE(writeTarGz(base::Context::Background(), a, dir_ + "/c.tar.gz", true, {}, &packed));
    c.change(a, outside);
    EXPECT_EQ(changedSince(a, start, true, &packed), c.want);
  }
}

TEST_F(TarGzTest, AFileThatGrowsOrShrinksWhilePackedFailsThePacking) {
  for (bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grow" : "shrink");
    const std::string a = dir_ + "/g";
    const std::string big = a + "/big.bin";
    // The file is 3 << 20 = 3145728 bytes, large enough that the first progress report comes while
    // it is only partly read.
    Write(big, std::string(3 << 20, 'x'));
    bool changed = false;
    // The first report comes after the first block of the first file.
    auto onBytes = [&](int64_t) {
      // The flag makes the file change only once, on the first report.
      if (changed) return;
      changed = true;
      if (grow) {
        int fd = ::open(big.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "more", 4), 4);
        ::close(fd);
      } else {
        // This shrinks the file from 3 MiB to 1 << 20 = 1048576 bytes after part of it has been
        // read.
        ASSERT_EQ(::truncate(big.c_str(), 1 << 20), 0);
      }
    };
    auto r = writeTarGz(base::Context::Background(), a, dir_ + "/g.tar.gz", true, onBytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(grow ? "grew while being packed" : "shrank while being packed"),
              std::string::npos)
        << r.error().message();
    ASSERT_TRUE(base::RemoveAll(a));
  }
}

TEST_F(TarGzTest, CancelledPackingStops) {
  Write(dir_ + "/c/a.txt", "a");
  std::stop_source stop;
  // Stop is requested before the call, so the packing must notice it and fail with kCancelled
  // rather than finish.
  stop.request_stop();
  auto r = writeTarGz(base::Context::Background().WithStop(stop.get_token()), dir_ + "/c", dir_ + "/c.tar.gz",
                      true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled);
}

TEST_F(TarGzTest, VerifyRefusesWhatIsNotAGzippedTar) {
  Write(dir_ + "/z/a.txt", "a");
  ASSERT_TRUE(Tool({"tar", "-cf", dir_ + "/plain.tar", "-C", dir_, "z"}).ok());
  Write(dir_ + "/text.tar.gz", "just some text, not an archive\n");
  auto good = writeTarGz(base::Context::Background(), dir_ + "/z", dir_ + "/z.tar.gz", true, {});
  ASSERT_TRUE(good);
  auto data = base::ReadFile(dir_ + "/z.tar.gz");
  ASSERT_TRUE(data);
  // A gzip stream ends with an 8-byte CRC and size trailer. Cutting 12 bytes removes that trailer
  // plus 4 bytes of compressed data.
  Write(dir_ + "/cut.tar.gz", data->substr(0, data->size() - 12));
  // Each of the three bad inputs must fail both the full read-back and the unpack.
  for (auto name : {"plain.tar", "text.tar.gz", "cut.tar.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(verifyTarGz(dir_ + "/" + name));
    EXPECT_FALSE(extractTarGz(dir_ + "/" + name, dir_ + "/out-" + name));
  }
}

// Archives a cloud folder could hold to escape the destination.
TEST_F(TarGzTest, HostileArchivesWriteNothingOutsideTheDestination) {
  // outside must stay empty and secret unchanged whatever each archive holds.
  const std::string outside = dir_ + "/outside";
  ASSERT_TRUE(base::MakeDirs(outside, 0755));
  Write(dir_ + "/secret", "secret");
  // Writes one archive per case name into outdir. Every archive starts with the folder A/,
  // followed by that case's entries.
  const std::string maker =
      "import io,sys,tarfile\n"
      "outdir, outside, secret = sys.argv[1:4]\n"
      "for case in sys.argv[4:]:\n"
      " t = tarfile.open(outdir + '/' + case + '.tar.gz', 'w:gz', format=tarfile.PAX_FORMAT)\n"
      " def d(n):\n"
      "   i = tarfile.TarInfo(n); i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)\n"
      " def f(n, data=b'evil'):\n"
      "   i = tarfile.TarInfo(n); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
      " def l(n, target, kind=tarfile.SYMTYPE):\n"
      "   i = tarfile.TarInfo(n); i.type = kind; i.linkname = target; t.addfile(i)\n"
      " d('A/')\n"
      " if case == 'dotdot': f('A/../../evil')\n"
      " if case == 'absolute': f('/abs')\n"
      " if case == 'double-slash': f('A/' + outside + '/evil')\n"
      " if case == 'link-then-file': l('A/x', outside + '/evil'); f('A/x')\n"
      " if case == 'link-as-parent': l('A/x', outside); f('A/x/evil')\n"
      " if case == 'link-as-folder': l('A/x', outside); d('A/x/'); f('A/x/evil')\n"
      " if case == 'hard-link': l('A/h', secret, tarfile.LNKTYPE); f('A/ok')\n"
      " if case == 'device':\n"
      "   i = tarfile.TarInfo('A/dev'); i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; t.addfile(i)\n"
      "   f('A/ok')\n"
      " t.close()\n";
  struct Case {
    std::string name;
    // The link cases require only that the message contain the entry name "x".
    std::string error;  // "" = unpacks, with only A/ok
  };
  const std::vector<Case> cases = {
      {"dotdot", "unsafe path in archive: A/../../evil"},
      {"absolute", "unsafe path in archive: /abs"},
      {"double-slash", "unsafe path in archive: A/" + outside + "/evil"},
      {"link-then-file", "x"},
      {"link-as-parent", "x"},
      {"link-as-folder", "x"},
      {"hard-link", ""},
      {"device", ""},
  };
  // The script reads its arguments as outdir, outside, secret, then the case names.
  std::vector<std::string> argv = {"python3", "-c", maker, dir_, outside, dir_ + "/secret"};
  for (const auto& c : cases) argv.push_back(c.name);
  auto made = Tool(argv);
  ASSERT_TRUE(made.ok()) << made.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tgz = dir_ + "/" + c.name + ".tar.gz";
    const std::string dest = dir_ + "/work/" + c.name;
    ASSERT_TRUE(base::MakeDirs(dir_ + "/work", 0755));
    // dest does not exist beforehand; extractTarGz creates it.
    auto r = extractTarGz(tgz, dest);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      auto got = Describe(dest);
      // On success only "ok" exists. A/ is dropped as the first component, and the hard link or
      // device was not made.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got.begin()->first, "ok");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    EXPECT_TRUE(Describe(outside).empty());
    // Checks the folders a "../" name could climb to from dest.
    EXPECT_FALSE(base::ReadFile(dir_ + "/evil").has_value());
    EXPECT_FALSE(base::ReadFile(dir_ + "/work/evil").has_value());
    EXPECT_EQ(*base::ReadFile(dir_ + "/secret"), "secret");
  }
}

// Returns 0 when nothing stands at path, and the tests use 0 as "not made". lstat looks at a link
// itself.
ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A folder with a file under three names, a pipe, a socket and (as root) a
// device: the names come back as names of one file, the rest is named.
TEST_F(TarGzTest, PackingKeepsHardLinksAsLinksAndNamesWhatATarCannotHold) {
  const std::string a = dir_ + "/src/P";
  Write(a + "/a.txt", "shared");
  ASSERT_EQ(::link((a + "/a.txt").c_str(), (a + "/b.txt").c_str()), 0);
  ASSERT_TRUE(base::MakeDirs(a + "/sub", 0755));
  ASSERT_EQ(::link((a + "/a.txt").c_str(), (a + "/sub/c.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((a + "/sub/pipe").c_str(), 0644), 0);
  {
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = a + "/sock";
    // A unix socket's path must fit in sun_path, including the terminating zero.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
  }
  // The expected order puts null, when made, first, then sock, then sub/pipe.
  std::vector<SkippedEntry> want = {{"sock", "socket"}, {"sub/pipe", "FIFO"}};
  if (::geteuid() == 0) {
    // Making a character device needs root, so only a root run adds it.
    ASSERT_EQ(::mknod((a + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    want.insert(want.begin(), {"null", "device node"});
  }

  const std::string tgz = dir_ + "/p.tar.gz";
  SkippedList skipped;
  auto n = writeTarGz(base::Context::Background(), a, tgz, true, {}, nullptr, &skipped);
  ASSERT_TRUE(n) << n.error().message();
  // Three names of one file give three entries, but only the first carries data.
  EXPECT_EQ(*n, 5);  // P/, a.txt, b.txt, sub/, sub/c.txt
  EXPECT_EQ(skipped.named, want);
  EXPECT_EQ(skipped.total, static_cast<int64_t>(want.size()));
  auto v = verifyTarGz(tgz);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, 5);

  // The contents travel once; the other names are hard-link entries.
  auto py = Tool({"python3", "-c",
                  "import sys,tarfile\n"
                  "for m in tarfile.open(sys.argv[1]).getmembers():\n"
                  "  print(m.type.decode(), m.name, m.linkname, m.size)\n",
                  tgz});
  ASSERT_TRUE(py.ok()) << py.err;
  // The empty link name gives two spaces. Size 6 is "shared"; the hard-link entries below carry
  // size 0 and name P/a.txt as their target.
  EXPECT_NE(py.out.find("0 P/a.txt  6\n"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("1 P/b.txt P/a.txt 0\n"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("1 P/sub/c.txt P/a.txt 0\n"), std::string::npos) << py.out;

  for (const std::string reader : {"gnu", "ours"}) {
    SCOPED_TRACE(reader);
    const std::string out = dir_ + "/" + reader;
    ASSERT_TRUE(base::MakeDirs(out, 0755));
    // GNU tar keeps the first component, so it writes into out/P. Ours drops it and is given out/P
    // directly.
    if (reader == "gnu") {
      auto x = Tool({"tar", "-xzf", tgz, "-C", out});
      ASSERT_TRUE(x.ok()) << x.err;
    } else {
      SkippedList none;
      auto x = extractTarGz(tgz, out + "/P", &none);
      ASSERT_TRUE(x) << x.error().message();
      // Nothing is skipped, because every hard link points to a.txt, which the unpack created
      // first.
      EXPECT_TRUE(none.empty());
    }
    EXPECT_EQ(*base::ReadFile(out + "/P/b.txt"), "shared");
    EXPECT_NE(Inode(out + "/P/a.txt"), 0u);
    EXPECT_EQ(Inode(out + "/P/b.txt"), Inode(out + "/P/a.txt"));
    EXPECT_EQ(Inode(out + "/P/sub/c.txt"), Inode(out + "/P/a.txt"));
    // The pipe was never packed, so no reader can create it.
    EXPECT_EQ(Inode(out + "/P/sub/pipe"), 0u);
  }
}

// What an archive from elsewhere may hold besides folders, files and
// symbolic links. A hard link becomes a second name only of a file this
// unpack wrote before it; anything else is not made, and is named.
TEST_F(TarGzTest, UnpackLinksOnlyToFilesItMadeAndNamesWhatItSkips) {
  Write(dir_ + "/secret", "secret");
  struct Case {
    std::string name;    // the entry below A/
    std::string python;  // adds it to the archive t
    std::string linkOf;  // made as another name of this entry
    std::string reason;  // else skipped with this reason
  };
  // "sub/again" links to A/same, itself a link to A/sub/file, so it too shares sub/file's inode.
  // to-link's target is a symbolic link, before's target comes later in the archive, and to-fifo's
  // target was never made, so all three are skipped.
  const std::vector<Case> cases = {
      {"same", "hard('A/same', 'A/sub/file')", "sub/file", ""},
      {"sub/again", "hard('A/sub/again', 'A/same')", "sub/file", ""},
      {"fifo", "special('A/fifo', tarfile.FIFOTYPE)", "", "FIFO"},
      {"chr", "special('A/chr', tarfile.CHRTYPE)", "", "device node"},
      {"blk", "special('A/blk', tarfile.BLKTYPE)", "", "device node"},
      {"abs", "hard('A/abs', secret)", "", "hard link outside the archive"},
      {"climb", "hard('A/climb', 'A/../../secret')", "", "hard link outside the archive"},
      {"missing", "hard('A/missing', 'A/nothing')", "", "hard link outside the archive"},
      {"to-link", "hard('A/to-link', 'A/ln')", "", "hard link outside the archive"},
      {"before", "hard('A/before', 'A/later')", "", "hard link outside the archive"},
      {"to-fifo", "hard('A/to-fifo', 'A/fifo')", "", "hard link outside the archive"},
  };
  std::string maker =
      "import io,sys,tarfile\n"
      "secret = sys.argv[2]\n"
      "t = tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT)\n"
      "def hard(n, target):\n"
      "  i = tarfile.TarInfo(n); i.type = tarfile.LNKTYPE; i.linkname = target; t.addfile(i)\n"
      "def special(n, kind):\n"
      "  i = tarfile.TarInfo(n); i.type = kind; i.devmajor = 1; i.devminor = 3; t.addfile(i)\n"
      "def f(n, data):\n"
      "  i = tarfile.TarInfo(n); i.size = len(data); i.mode = 0o640; t.addfile(i, io.BytesIO(data))\n"
      "i = tarfile.TarInfo('A/'); i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)\n"
      "f('A/sub/file', b'data')\n"
      "i = tarfile.TarInfo('A/ln'); i.type = tarfile.SYMTYPE; i.linkname = 'sub/file'; t.addfile(i)\n";
  // The case entries follow A/sub/file and A/ln in the archive. A/later is added last, after the
  // link that names it.
  for (const auto& c : cases) maker += c.python + "\n";
  maker += "f('A/later', b'later')\nt.close()\n";
  const std::string tgz = dir_ + "/kinds.tar.gz";
  auto made = Tool({"python3", "-c", maker, tgz, dir_ + "/secret"});
  ASSERT_TRUE(made.ok()) << made.err;

  const std::string dest = dir_ + "/out";
  SkippedList skipped;
  auto r = extractTarGz(tgz, dest, &skipped);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<SkippedEntry> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dest + "/" + c.name;
    if (c.reason.empty()) {
      // ReadFile returning "data" rules out both inodes being 0.
      EXPECT_EQ(Inode(path), Inode(dest + "/" + c.linkOf));
      EXPECT_EQ(base::ReadFile(path).value_or(""), "data");
    } else {
      EXPECT_EQ(Inode(path), 0u) << "made";
      want.push_back({c.name, c.reason});
    }
  }
  EXPECT_EQ(skipped.named, want);
  EXPECT_EQ(*base::ReadFile(dest + "/later"), "later");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/secret").c_str(), &st), 0);
  // A link count of 1 shows no entry gave the outside file another name.
  EXPECT_EQ(st.st_nlink, 1u) << "a name was given to a file outside";
  // Of the 9 skipped entries the summary names the first five and counts the other 4.
  EXPECT_EQ(skipped.Summary("restored"),
            "9 entries not restored: fifo (FIFO), chr (device node), blk (device node), abs (hard link outside the "
            "archive), climb (hard link outside the archive) and 4 more");
}

TEST(SkippedListTest, NamesTheFirstHundredAndCountsTheRest) {
  SkippedList l;
  // An empty list has an empty summary.
  EXPECT_EQ(l.Summary("restored"), "");
  l.Add("p", "FIFO");
  // One entry uses the singular "entry".
  EXPECT_EQ(l.Summary("archived"), "1 entry not archived: p (FIFO)");
  for (int i = 0; i < 149; ++i) l.Add("f" + std::to_string(i), "socket");
  EXPECT_EQ(l.total, 150);
  // All 150 are counted in total, but named stops at kMaxNamed.
  EXPECT_EQ(l.named.size(), SkippedList::kMaxNamed);
  // The summary names p and f0 to f3, five in all, and counts the other 150 - 5 = 145.
  EXPECT_TRUE(l.Summary("restored").ends_with("f3 (socket) and 145 more")) << l.Summary("restored");
}

}  // namespace
}  // namespace halvora::tiering
