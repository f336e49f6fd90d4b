// The one folder walker of the disk tools. Sizes, scans and removals all go
// through it so they agree on what a tree is: symbolic links are reported but
// never followed, entries come in byte-wise sorted order with a folder before
// its contents, the caller sees a folder before it is opened (so it can repair
// the folder's permissions or leave it out), and a walk that removes things
// can be kept on the file system it started on, so a mount below a cleaned
// folder, the unified drive included, is never emptied by accident.
//
// Folders are opened relative to their parent's descriptor with O_NOFOLLOW,
// so a folder swapped for a link between being seen and being listed is not
// followed either; each entry carries its parent's descriptor and its own name
// for callers that act with the *at system calls. Only the deepest few levels
// keep their folder open: a tree thousands of levels deep is walked, and
// removed, under the common limit of 1,024 descriptors.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace halvora::walk {

struct Entry {
  std::string path;   // root joined with the names below it
  std::string name;   // last element; the root's is its whole path as given
  int dir_fd = -1;    // the parent folder, open; AT_FDCWD for the root
  int depth = 0;      // 0 for the root
  struct stat st {};  // lstat of the entry, valid when stat_err is 0
  int stat_err = 0;   // errno of lstat (a vanished or unreachable entry)
  int list_err = 0;   // errno of opening or reading the folder (second visit)

  bool ok() const { return stat_err == 0 && list_err == 0; }
  bool IsDir() const { return stat_err == 0 && S_ISDIR(st.st_mode); }
  bool IsSymlink() const { return stat_err == 0 && S_ISLNK(st.st_mode); }
};

enum class Action {
  kContinue,  // go on; for a folder, open it and visit its entries
  kSkip,      // for a folder: do not open it (its after-visit still comes)
  kStop,      // end the whole walk
};

struct Options {
  // Checked before every entry; once done the walk ends with cancelled set.
  base::Context ctx;
  // Entries on another device than the root, or the roots of mounts stacked
  // on the same device, are left out and reported.
  bool one_file_system = false;
  // Called with each mount point left out (after it is recorded in the summary).
  std::function<void(const std::string& path)> on_mount_skipped;
  // Called for every folder after its entries, even when it could not be
  // opened or was skipped, while its parent is still open: the place for
  // removing an emptied folder.
  std::function<void(const Entry&)> after_dir;
  // Folders held open at once; a shallower one is closed and opened again
  // (from its child's "..", proved by device and inode) when the walk comes
  // back to it.
  int max_open = 32;
  // For a walk shared out between threads. Asked before each entry; while
  // it answers true, hand_off is offered folders this walk has listed but
  // not yet entered, the shallowest first (the last name of the shallowest
  // open folder that has one left): the largest part of the tree still
  // ahead. A folder hand_off takes (true) is not visited by this walk, nor
  // anything in it, and gets no after-visit; one it declines is visited in
  // its turn. Only folders of the walk's own file system that are no mount
  // root are offered. Entries then come out of order: the offered folder's
  // parent may be any folder of the walk's current path.
  std::function<bool()> wants_folder;
  std::function<bool(const Entry&)> hand_off;
};

struct Summary {
  bool cancelled = false;  // the context ended the walk
  bool stopped = false;    // the visitor ended the walk
  // A folder closed to spare descriptors was not where the walk left it (the
  // tree was moved or swapped meanwhile): the walk ended there, and the
  // visitor saw that folder again with list_err ESTALE.
  bool lost = false;
  std::vector<std::string> mounts_skipped;
};

// The visitor sees every entry once, a folder before it is opened. A folder
// that cannot be opened or read is visited a second time with list_err set;
// what the visitor answers then is ignored unless it is kStop. A missing root
// is one visit with stat_err = ENOENT.
using Visitor = std::function<Action(const Entry&)>;

Summary Walk(const std::string& root, const Options& opts, const Visitor& visit);

// The same walk of the entry name in the open folder dir_fd, reported as path.
Summary WalkAt(int dir_fd, const std::string& name, const std::string& path, const Options& opts,
               const Visitor& visit);

// Opens the folder rel (relative, "" for root itself) below the open folder
// root_fd one element at a time: no element may be a link, "..", or on
// another mount than root_fd. Gives the descriptor, or -1 with *err set
// (ELOOP for a link on the way, EXDEV for a mount, ENOTDIR, ENOENT, ...).
// openat2 does it in one call; where the kernel lacks it (or useOpenat2 is
// false) each element is opened with O_NOFOLLOW and its device checked.
int OpenBeneath(int root_fd, const std::string& rel, int* err, bool useOpenat2 = true);

// Opens an absolute folder outside the home the way a place the user named
// (an XDG variable, TMPDIR) must be reached, from "/" one element at a time:
// every folder and link on the way belongs to root or to this process's
// user, no folder on the way is writable by others unless root owns it and
// it is sticky (as /tmp), a link on the way is followed, the folder itself
// is no link, and it is writable by no one else unless shared is true, when
// a root-owned sticky folder like /tmp is taken too (its entries are then
// the caller's to check). -1 with *err set otherwise: ELOOP for the folder
// itself a link, EPERM for an element another user owns or could change.
int OpenTrusted(const std::string& folder, bool shared, int* err);

// open(2) of path, also when it is longer than PATH_MAX (a file found deep
// in a walk): such a path is opened a piece at a time, each piece relative
// to the folder the piece before it reached, so links on the way are
// followed or refused exactly as open would. -1 with errno set on failure.
int OpenPath(const std::string& path, int flags, mode_t mode = 0);

// openat(2) and OpenPath for what a scan only reads (a file's content, a
// folder's names): with O_NOATIME, so looking does not make an old file or
// folder seem just used to the file manager or to anything that keeps files
// by access time. The kernel allows it only on the caller's own files (or
// with CAP_FOWNER); elsewhere (EPERM) the open is made again without it.
int OpenForReading(int dir_fd, const std::string& name, int flags);
int OpenPathForReading(const std::string& path, int flags);

// lstat of name in the folder dir_fd (AT_FDCWD for a path), as the walk sees
// it: 0 or the errno. mount_root, when given, answers whether the entry is
// the root of a mount, which a device comparison misses for a bind mount.
int StatAt(int dir_fd, const std::string& name, struct stat* st, bool* mount_root = nullptr);

}  // namespace halvora::walk
