#include "db/checkpointer.h"

#include "base/log.h"
#include "db/sqlite.h"

namespace halvora::db {

Checkpointer::Checkpointer(std::string dbPath) : path_(std::move(dbPath)) {}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Attach(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::Committed, this); }

int Checkpointer::Committed(void* self, sqlite3* db, const char* name, int pages) {
  if (pages >= kInlinePages) {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kWakePages) {
    static_cast<Checkpointer*>(self)->Wake();
  }
  return SQLITE_OK;
}

void Checkpointer::Wake() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  wanted_ = true;
  // Started here rather than at open: most stores (a test's, a tool's)
  // never write enough to need it.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_one();
}

void Checkpointer::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(thread_);
  }
  cv_.notify_one();
  if (t.joinable()) t.join();
}

void Checkpointer::Run() {
  std::unique_ptr<sqlite::Conn> conn;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return wanted_ || stopped_; });
      if (stopped_) return;
      wanted_ = false;
    }
    if (!conn) {
      auto c = sqlite::Conn::Open(path_);
      if (!c) {
        base::Logf("store: checkpoint: %s", c.error().what());
        continue;
      }
      conn = std::move(*c);
      sqlite3_busy_timeout(conn->raw(), 5000);
      // A connection learns that the database keeps a log only when it
      // first reads it; until then a checkpoint does nothing.
      (void)sqlite3_exec(conn->raw(), "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    // Passive: it never waits for readers or writers, and copies what it
    // can; the next wake copies the rest.
    int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      base::Logf("store: checkpoint: %s", sqlite3_errmsg(conn->raw()));
    }
  }
}

}  // namespace halvora::db
