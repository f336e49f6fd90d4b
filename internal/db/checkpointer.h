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
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace halvora::db {

namespace sqlite {
class Conn;
}

class Checkpointer {
 public:
  // Pages added to the log since the last copy at which the thread is
  // woken: SQLite's own limit. Counting from the last copy matters: under
  // a steady stream of commits the log is seldom empty at the moment one
  // begins, so it does not start over, and waking on its total size would
  // copy a handful of pages with two fsyncs after every commit.
  static constexpr int kWakePages = 1000;
  // Past this, when no restart is to be waited for, the committing
  // connection copies the log itself.
  static constexpr int kInlinePages = 10 * kWakePages;
  // Past this the log is made to start over (see AwaitRestart), so its
  // file stays near this size under any steady load.
  static constexpr int kRestartPages = kInlinePages;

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
  void WakeLocked();
  // Has the thread make the log start over and waits (a bounded while) for
  // it; false when the caller should copy as usual instead.
  bool AwaitRestart(int pages);
  void Run();
  bool Restart(sqlite::Conn& conn);

  static constexpr int kBusyMs = 5000;
  // How long a restart waits for readers to leave the log, and a commit
  // for the restart.
  static constexpr int kRestartWaitMs = 200;
  static constexpr int kCommitWaitMs = 1000;

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable restarted_;  // attempts_ moved
  bool wanted_ = false;
  bool restartWanted_ = false;
  bool stopped_ = false;
  uint64_t attempts_ = 0;  // restarts tried
  int retryAt_ = 0;        // log size below which no commit waits for one
  std::thread thread_;     // started by the first wake
  // The log's size in pages when it was last copied (0 after it started
  // over). Written by committing threads and the copying thread.
  std::atomic<int> copied_{0};
};

}  // namespace halvora::db
