/*
 * Counts the bytes a removal frees. FreedCount::Add takes one lstat record per removed name:
 * folders and one-name entries count their allocated blocks at once, while a file with several
 * names is tracked by device and inode and counts only once all its names have been fed.
 * FreeableSize walks a tree without following links and feeds each readable entry. ReleasedText
 * turns a Released pair into text using SizeText's 1024-based units.
 */
#include "devclean/freed.h"

#include <fcntl.h>

#include <cstdio>

#include "devclean/disk_size.h"
#include "walk/walk.h"

namespace halvora::devclean {

void FreedCount::Add(const struct stat& st) {
  const int64_t bytes = diskBytes(st);
  if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) {
    single_ += bytes;
    return;
  }
  // nlink and bytes are refreshed on every feed; with nlink 3 the third feed adds the bytes, and a
  // fourth makes seen 4, so the file is never added twice.
  Names& n = multi_[IDOf(st)];
  n.nlink = st.st_nlink;
  n.bytes = bytes;
  if (++n.seen == n.nlink) whole_ += bytes;
}

// A file with several names gives 0 here, since one feed never reaches its nlink.
int64_t FreeableBytes(const struct stat& st) {
  FreedCount c;
  c.Add(st);
  return c.Bytes();
}

int64_t FreeableSize(const base::Context& ctx, const std::string& root, bool oneFileSystem) {
  return FreeableSizeAt(ctx, AT_FDCWD, root, root, oneFileSystem);
}

int64_t FreeableSizeAt(const base::Context& ctx, int dirFd, const std::string& name, const std::string& path,
                       bool oneFileSystem) {
  FreedCount count;
  walk::Options o;
  o.ctx = ctx;
  o.one_file_system = oneFileSystem;
  walk::WalkAt(dirFd, name, path, o, [&](const walk::Entry& e) {
    // Entries the walk could not read add nothing.
    if (e.ok()) count.Add(e.st);
    return walk::Action::kContinue;
  });
  return count.Bytes();
}

namespace {

// Sizes written the way the dashboard writes them (1024-based, one place
// below 100), so the text and the page agree.
std::string SizeText(int64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  if (bytes <= 0) return "0 B";
  double v = static_cast<double>(bytes);
  int i = 0;
  // The loop stops at TB. For example, 1572864 bytes becomes 1536 and then 1.5 with i at 2, so the
  // text is "1.5 MB".
  while (i < 4 && v >= 1024) {
    v /= 1024;
    ++i;
  }
  char buf[32];
  // Plain bytes and values of 100 or more get no decimal place, so 512 gives "512 B" and 150 GiB
  // gives "150 GB".
  std::snprintf(buf, sizeof buf, v >= 100 || i == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[i]);
  return buf;
}

}  // namespace

std::string ReleasedText(const Released& r) {
  std::string text = SizeText(r.freed) + " freed";
  // The pending clause appears only when something is still held open.
  if (r.pending > 0) text += "; " + SizeText(r.pending) + " more when the programs using it close";
  return text;
}

}  // namespace halvora::devclean
