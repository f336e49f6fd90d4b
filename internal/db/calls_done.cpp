// Calls of the drive's clients that changed something, kept so that one sent
// again after its answer was lost is known for done (base/answering_call.h).
//
// The name goes in with the change itself, in its transaction: a crash
// leaves both or neither, never a change without its name. A client sends a
// lost call again as soon as a server answers, so the table needs only
// the newest calls; the mount program gives a server up after 10 minutes,
// and a call older than 15 minutes is forgotten.
#include "base/answering_call.h"
#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {
namespace {

constexpr int64_t kKeepSeconds = 15 * 60;
constexpr int64_t kKeepRows = 16384;

}  // namespace

namespace internal {

Status RecordCallDone(sqlite::Conn& c, int64_t now) {
  const std::string_view call = base::CurrentCall();
  if (call.empty()) return {};
  if (auto s = c.Exec("INSERT OR REPLACE INTO calls_done (call, at) VALUES (?1, ?2)", call, now); !s) return s;
  // Ids grow with time: the expired rows are the first ones, so finding
  // where they end reads only what is deleted.
  return c.Exec(
      "DELETE FROM calls_done WHERE id < max("
      " COALESCE((SELECT id FROM calls_done WHERE at >= ?1 ORDER BY id LIMIT 1), 0),"
      " (SELECT max(id) FROM calls_done) - ?2 + 1)",
      now - kKeepSeconds, kKeepRows);
}

}  // namespace internal

Result<bool> Store::CallDone(std::string_view call) {
  if (call.empty()) return false;
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->Query("SELECT 1 FROM calls_done WHERE call = ?1 AND at >= ?2", call, Now() - kKeepSeconds);
  if (!s) return std::unexpected(s.error());
  auto r = s->Step();
  if (!r) return std::unexpected(r.error());
  return *r;
}

}  // namespace halvora::db
