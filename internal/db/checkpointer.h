// Copies the write-ahead log back into the database file on a thread of its
// own. SQLite does that by default inside whichever commit pushes the log
// past its limit, fsyncs included: on a busy disk one NFS request in a few
// hundred then waited tens of milliseconds, and those waits were most of
// the time a run of creates, renames or removals took. A commit is just as
// safe either way: it is in the log when it returns, and a crashed process
// loses nothing the log holds.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace halvora::db {

class Checkpointer {
 public:
  // Pages added to the log since the last copy at which the thread is
  // woken: SQLite's own limit. Counting from the last copy matters: under
  // a steady stream of commits the log is seldom empty at the moment one
  // begins, so it does not start over, and waking on its total size would
  // copy a handful of pages with two fsyncs after every commit.
  static constexpr int kWakePages = 1000;
  // Past this the committing connection copies the log itself, so the log
  // stays bounded when the thread cannot keep up.
  static constexpr int kInlinePages = 10 * kWakePages;
  // Past this the log is made to start over (see Restart), so its file
  // stays near this size under any steady load: 15 MB at the 1 KiB pages
  // of a new store, 60 MB at the 4 KiB pages of one made before, so that
  // the few tries a long reader can make fail keep it under 100 MB.
  static constexpr int kRestartPages = kInlinePages + kInlinePages / 2;

  explicit Checkpointer(std::string dbPath);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Takes over the copying for a connection to the database; the
  // connection must be closed before this object is destroyed.
  void Attach(sqlite3* db);
  // Ends the thread (waiting for a copy under way); later commits copy
  // only past kInlinePages.
  void Stop();

 private:
  static int Committed(void* self, sqlite3* db, const char* name, int pages);
  // Whether the log has grown by kWakePages since the last copy; notes a
  // log that started over.
  bool Grown(int pages);
  void Wake();
  void Run();
  // Makes the log start over from the committing connection; false when
  // it could not (or gave up lately and the log has not grown enough).
  bool Restart(sqlite3* db, const char* name, int pages);

  // The store's busy time-out (its connections' setting), and the shorter
  // one a restart waits for readers and writers.
  static constexpr int kBusyMs = 5000;
  static constexpr int kRestartWaitMs = 200;

  const std::string path_;
  std::mutex mu_;
  std::mutex copyMu_;  // held across each copy of the thread and each restart
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stopped_ = false;
  std::thread thread_;  // started by the first wake
  // The log's size in pages when it was last copied (0 after it started
  // over). Written by committing threads and the copying thread.
  std::atomic<int> copied_{0};
  // The log's size below which no restart is tried after one failed.
  std::atomic<int> retryAt_{0};
};

}  // namespace halvora::db
