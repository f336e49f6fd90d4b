#include "db/wal_writes.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace halvora::db::sqlite {
namespace {

constexpr int kFrameHeader = 24;  // fixed by the log's file format
constexpr int kLogHeader = 32;
// Enough for an ordinary commit; a larger transaction is written out as it
// goes. SQLite's own write takes at most 128 KiB - 1 bytes a call (it masks
// the length), so held bytes go to it in pieces no larger than this.
constexpr size_t kMaxHeld = 64 << 10;

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs{};

// SQLite's own open(2), through which its unix layer makes every file.
using OpenCall = int (*)(const char*, int, int);
OpenCall g_open = nullptr;

// The store holds every file's name, so each file SQLite makes is private
// to the user from its first byte (the log and the shared-memory file take
// the database file's bits, so this decides theirs too). Making the file
// ourselves first would mean a descriptor of ours on it, and closing that
// drops SQLite's locks: the layer's own open is the one place to say it.
int PrivateOpen(const char* path, int flags, int mode) {
  return g_open(path, flags, (flags & O_CREAT) != 0 ? mode & 0600 : mode);
}

struct LogFile {
  sqlite3_file base;        // must come first: SQLite sees this
  sqlite3_file* real;       // SQLite's own file, in the same allocation
  std::vector<char>* held;  // frames not written yet
  sqlite3_int64 held_at;    // file offset of held's first byte
  bool after_header;        // the last write held was a frame header
  bool ends_commit;         // ... and that frame ends a transaction
  sqlite3_int64 read_at;    // offset of the last read, if it was the last call (else -1)
};

size_t RealOffset() { return (sizeof(LogFile) + 7) & ~size_t{7}; }

LogFile* Log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }

int WriteOut(LogFile* f) {
  if (f->held->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < f->held->size() && rc == SQLITE_OK; done += kMaxHeld) {
    size_t n = std::min(kMaxHeld, f->held->size() - done);
    rc = f->real->pMethods->xWrite(f->real, f->held->data() + done, static_cast<int>(n),
                                   f->held_at + static_cast<sqlite3_int64>(done));
  }
  f->held->clear();
  f->after_header = f->ends_commit = false;
  return rc;
}

int Close(sqlite3_file* file) {
  LogFile* f = Log(file);
  int rc = WriteOut(f);
  int closed = f->real->pMethods->xClose(f->real);
  delete f->held;
  f->held = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int Read(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
  LogFile* f = Log(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  f->read_at = off;
  return f->real->pMethods->xRead(f->real, buf, amt, off);
}

int Write(sqlite3_file* file, const void* data, int amt, sqlite3_int64 off) {
  LogFile* f = Log(file);
  std::vector<char>& held = *f->held;
  // A frame header written where the last read was is a checksum being
  // rewritten in a frame already in the log, with no page after it: it
  // must not wait in memory for one.
  const bool rewrite = f->read_at == off;
  f->read_at = -1;
  const bool next = !held.empty() && off == f->held_at + static_cast<sqlite3_int64>(held.size());
  const bool frame_header = amt == kFrameHeader && !rewrite;
  const bool log_header = amt == kLogHeader && off == 0;
  const bool page = f->after_header && next;
  if (!frame_header && !log_header && !page) {
    // Not the pattern of appended frames (a rewritten checksum, a page
    // written again in place): out of order with nothing held back.
    if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, amt, off);
  }
  if (!held.empty() && (!next || held.size() + static_cast<size_t>(amt) > kMaxHeld) && !page) {
    if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  }
  if (held.empty()) f->held_at = off;
  const char* p = static_cast<const char*>(data);
  held.insert(held.end(), p, p + amt);
  if (frame_header) {
    f->after_header = true;
    // Bytes 4-7 of a frame header: the database size after the commit the
    // frame ends, zero for any other frame.
    f->ends_commit = (p[4] | p[5] | p[6] | p[7]) != 0;
    return SQLITE_OK;
  }
  if (page) {
    bool commit = f->ends_commit;
    f->after_header = f->ends_commit = false;
    if (commit || held.size() >= kMaxHeld) return WriteOut(f);
  }
  return SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* f = Log(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int Sync(sqlite3_file* file, int flags) {
  LogFile* f = Log(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  LogFile* f = Log(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int Lock(sqlite3_file* file, int level) {
  sqlite3_file* r = Log(file)->real;
  return r->pMethods->xLock(r, level);
}

int Unlock(sqlite3_file* file, int level) {
  sqlite3_file* r = Log(file)->real;
  return r->pMethods->xUnlock(r, level);
}

int CheckReservedLock(sqlite3_file* file, int* out) {
  sqlite3_file* r = Log(file)->real;
  return r->pMethods->xCheckReservedLock(r, out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  LogFile* f = Log(file);
  if (int rc = WriteOut(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* file) {
  sqlite3_file* r = Log(file)->real;
  return r->pMethods->xSectorSize(r);
}

int DeviceCharacteristics(sqlite3_file* file) {
  sqlite3_file* r = Log(file)->real;
  return r->pMethods->xDeviceCharacteristics(r);
}

// Version 1: the log file is never mapped and never carries the shared
// memory (that belongs to the database file, which is SQLite's own).
const sqlite3_io_methods kLogMethods = {
    1,        Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReservedLock, FileControl,
    SectorSize, DeviceCharacteristics,
    nullptr,  nullptr, nullptr, nullptr, nullptr, nullptr};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return g_real->xOpen(g_real, name, file, flags, out_flags);
  LogFile* f = Log(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + RealOffset());
  f->held = nullptr;
  f->held_at = 0;
  f->after_header = f->ends_commit = false;
  f->read_at = -1;
  int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  f->held = new (std::nothrow) std::vector<char>();
  if (f->held == nullptr) {
    f->real->pMethods->xClose(f->real);
    return SQLITE_NOMEM;
  }
  f->base.pMethods = &kLogMethods;
  return SQLITE_OK;
}

// Everything else is SQLite's own, called with its own object.
int Delete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int GetLastError(sqlite3_vfs*, int n, char* msg) { return g_real->xGetLastError(g_real, n, msg); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return g_real->xCurrentTimeInt64(g_real, t); }

}  // namespace

const char* GatheringWalVfs() {
  static std::once_flag once;
  static const char* name = nullptr;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr || g_real->iVersion < 2) return;  // SQLite's own layer, unchanged
    if (g_real->iVersion >= 3 && g_real->xGetSystemCall != nullptr) {
      g_open = reinterpret_cast<OpenCall>(g_real->xGetSystemCall(g_real, "open"));
      if (g_open != nullptr) {
        (void)g_real->xSetSystemCall(g_real, "open", reinterpret_cast<sqlite3_syscall_ptr>(&PrivateOpen));
      }
    }
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(RealOffset()) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "halvora-gathered-log";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK) name = g_vfs.zName;
  });
  return name;
}

}  // namespace halvora::db::sqlite
