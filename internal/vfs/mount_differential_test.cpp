// The mounted drive against a plain folder: each step runs the same shell
// script in a fresh folder on the local disk and in the drive, and the two
// must agree on what the script printed, its exit status, and every
// entry's name, type, size, permission bits and bytes afterwards. Times are
// compared where a script can make them deterministic (it prints them).
//
// A step whose drive_out is set is a difference the README names: the
// drive must then print exactly that.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/mount_drive_fixture.h"

namespace halvora::vfs {
namespace {

using testing::MountDrive;

// FNV-1a of a file's bytes; enough to tell two contents apart.
std::string Digest(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return "<unreadable>";
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : *data) h = (h ^ c) * 1099511628211ull;
  std::ostringstream o;
  o << std::hex << h;
  return o.str();
}

// One line per entry below root, in name order: path, type, permission
// bits, and a file's size and digest.
void Snapshot(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = ::opendir((root + rel).c_str());
  if (d == nullptr) {
    out->push_back(rel + " <cannot list: " + std::strerror(errno) + ">");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = rel + "/" + n;
    struct stat st {};
    if (::lstat((root + path).c_str(), &st) != 0) {
      out->push_back(path + " <cannot stat: " + std::strerror(errno) + ">");
      continue;
    }
    std::ostringstream line;
    line << path << " " << std::oct << (st.st_mode & 07777) << std::dec;
    if (S_ISDIR(st.st_mode)) {
      line << " dir";
      out->push_back(line.str());
      Snapshot(root, path, out);
    } else if (S_ISREG(st.st_mode)) {
      line << " file " << st.st_size << " " << Digest(root + path);
      out->push_back(line.str());
    } else {
      line << " other";
      out->push_back(line.str());
    }
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

struct Step {
  std::string name;
  std::string script;
  // Run after the drive's daemon side was restarted (the mount stays).
  std::string after_restart = {};
  // What the drive prints instead of the plain folder's output, for a
  // difference the README names.
  std::optional<const char*> drive_out = std::nullopt;
};

// Prints the errno name of a failing call instead of a traceback.
constexpr const char* kPy = "python3 - <<'EOF'\nimport errno, os\ndef attempt(f):\n"
                            "    try:\n        r = f()\n        print('ok' if r is None else r)\n"
                            "    except OSError as e:\n        print(errno.errorcode[e.errno])\n";

std::string Py(const std::string& body) { return std::string(kPy) + body + "\nEOF\n"; }

const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = [] {
    std::vector<Step> s = {
        {"overwrite with >", "printf '0123456789\\n' > f\necho ab > f\ncat f\n"},
        {"cp over a longer file", "printf '0123456789\\n' > f\nprintf ab > s\ncp s f\n"},
        {"dd conv=notrunc", "printf 0123456789 > f\nprintf XY | dd of=f bs=1 seek=3 conv=notrunc 2>/dev/null\n"},
        {"appends from two processes",
         "for p in a b; do (i=0; while [ $i -lt 200 ]; do echo $p$i >> f; i=$((i+1)); done) & done\n"
         "wait\nsort f > sorted\nrm f\n"},
        {"truncate grow and shrink",
         "printf 0123456789 > g\ntruncate -s 100000 g\nprintf 0123456789 > s\ntruncate -s 3 s\n"
         "truncate -s 0 e\ntruncate -s 5 s\n"},
        {"rename over an existing file", "echo new > a\necho old > b\nmv a b\ncat b\n"},
        {"chmod, and access() answered from the mode",
         "echo x > f\nchmod 640 f\n[ -x f ] && echo x || echo not-x\n[ -w f ] && echo w\n"
         "chmod 710 f\n[ -x f ] && echo x || echo not-x\nmkdir d\nchmod 700 d\n[ -x d ] && echo x\n"},
        {"a rename keeps the file's times",
         "echo x > f\ntouch -d @1000000000 f\nmv f g\nsleep 1.2\nstat -c '%X %Y' g\n"
         "[ \"$(stat -c %Z g)\" -gt 1000000000 ] && echo ctime-moved\n"},
        {"folder times follow their entries",
         "mkdir d\nfor op in 'touch d/x' 'mv d/x d/y' 'rm d/y' 'mkdir d/sub' 'rmdir d/sub'; do\n"
         "  touch -d @1000000000 d\n  sh -c \"$op\"\n  sleep 1.2\n"
         "  [ \"$(stat -c %Y d)\" -gt 1000000000 ] && [ \"$(stat -c %Z d)\" -gt 1000000000 ] && echo \"$op: moved\"\n"
         "done\n"},
        {"names of 255 and 256 bytes",
         "n=$(printf 'n%.0s' $(seq 255))\necho a > $n && echo made-255\n"
         "if (echo a > ${n}x) 2>/dev/null; then echo made-256; else echo refused-256; fi\n"},
        {"a restart in between", "echo one > f\nmkdir d\necho two > d/g\n",
         "echo three >> f\nmv d/g d/h\ncat f d/h\n"},
    };
    s.push_back({"python's \"w\"", "printf '0123456789\\n' > f\n"
                 "python3 -c \"open('f', 'w').write('ab')\"\n"
                 "echo old > g\npython3 -c \"import os; os.close(os.open('g', os.O_RDONLY | os.O_TRUNC))\"\n"});
    s.push_back({"O_EXCL on an existing name",
                 "echo x > f\n" +
                     Py("attempt(lambda: os.close(os.open('f', os.O_CREAT | os.O_EXCL | os.O_WRONLY)))\n"
                        "attempt(lambda: os.close(os.open('g', os.O_CREAT | os.O_EXCL | os.O_WRONLY)))")});
    s.push_back({"write through an fd after a rename",
                 Py("f = open('a', 'w')\nf.write('one')\nf.flush()\nos.rename('a', 'b')\n"
                    "f.write('two')\nf.close()\nprint(open('b').read())")});
    s.push_back({"a sparse write far past the end",
                 Py("with open('f', 'wb') as f:\n    f.write(b'head')\n    f.seek(64 << 20)\n"
                    "    f.write(b'tail')\nprint(os.stat('f').st_size)")});
    s.push_back({"read and write through an fd after an unlink",
                 Py("open('f', 'w').write('data')\nf = open('f', 'r+')\nos.unlink('f')\nprint(f.read())\n"
                    "f.write('more')\nf.flush()\nos.ftruncate(f.fileno(), 6)\n"
                    "print(os.fstat(f.fileno()).st_size)\nf.seek(0)\nprint(f.read())\nf.close()\n"
                    "print(os.listdir('.'))")});
    s.push_back({"an open file replaced by a rename",
                 Py("open('b', 'w').write('old')\nf = open('b')\nopen('a', 'w').write('new')\n"
                    "os.rename('a', 'b')\nprint(f.read(), open('b').read())\nf.close()")});
    // Differences the README names.
    s.push_back({"names in NFD and NFC",
                 "touch \"$(printf 'e\\314\\201')\"\n"
                 "[ -e \"$(printf '\\303\\251')\" ] && echo nfc-found || echo nfc-absent\n"
                 "ls | od -An -tx1\nrm -f ./*\n",
                 "", "nfc-found\n c3 a9 0a\n"});
    s.push_back({"times NFS cannot carry",
                 "echo x > f\nfor t in -315619200 4300000000; do\n"
                 "  if touch -d @$t f 2>/dev/null; then stat -c %Y f; else echo refused; fi\ndone\n",
                 "", "refused\nrefused\n"});
    s.push_back({"links and special files",
                 "echo x > f\nln f g 2>/dev/null && echo link || echo no-link\n"
                 "ln -s f s 2>/dev/null && echo symlink || echo no-symlink\n"
                 "mkfifo p 2>/dev/null && echo fifo || echo no-fifo\nrm -f g s p\n",
                 "", "no-link\nno-symlink\nno-fifo\n"});
    return s;
  }();
  return steps;
}

class MountDifferential : public MountDrive {
 protected:
  struct Outcome {
    std::string out;
    int status = 0;
    std::string tree;
  };

  Outcome RunIn(const std::string& root, const Step& step, bool drive) {
    EXPECT_TRUE(base::MakeDirs(root, 0755));
    Outcome o;
    auto first = Script(step.script, root);
    o.out = first.out;
    o.status = first.exit_code;
    if (!step.after_restart.empty() && o.status == 0) {
      if (drive) Restart();
      auto second = Script(step.after_restart, root);
      o.out += second.out;
      o.status = second.exit_code;
    }
    std::vector<std::string> lines;
    Snapshot(root, "", &lines);
    o.tree = Joined(lines);
    return o;
  }

  // As after a daemon restart: a new manager and server under the live mount.
  void Restart() {
    mgr_.reset();
    mgr_ = Make();
    ASSERT_TRUE(Mounts());
  }
};

TEST_F(MountDifferential, TheDriveBehavesLikeAPlainFolder) {
  mgr_ = Make();
  ASSERT_TRUE(Mounts());
  int i = 0;
  for (const Step& step : Steps()) {
    SCOPED_TRACE(step.name);
    const std::string sub = "/step" + std::to_string(i++);
    Outcome plain = RunIn(dir_ + "/plain" + sub, step, false);
    Outcome drive = RunIn(mountPath_ + sub, step, true);
    EXPECT_EQ(plain.status, 0) << "the step itself fails on a plain folder:\n" << plain.out;
    EXPECT_EQ(drive.status, plain.status);
    EXPECT_EQ(drive.out, step.drive_out ? std::string(*step.drive_out) : plain.out);
    EXPECT_EQ(drive.tree, plain.tree);
  }
  // Files kept alive past their removal are gone once closed, and were
  // never listed.
  std::vector<std::string> root;
  Snapshot(mountPath_, "", &root);
  for (const auto& line : root) EXPECT_EQ(line.find(".halvora-"), std::string::npos) << line;
  auto children = store_->ListChildren(db::RootInode);
  ASSERT_TRUE(children);
  for (const auto& c : *children) EXPECT_FALSE(c.Name.starts_with(".halvora-")) << c.Name;
  ASSERT_TRUE(mgr_->Unmount());
}

}  // namespace
}  // namespace halvora::vfs
