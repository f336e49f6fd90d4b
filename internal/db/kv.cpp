// Key-value settings, counters and small JSON documents. The store gives no
// key a meaning of its own but the two backfill keys (backfill.cpp).
#include <charconv>

#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

Result<std::string> Store::GetKV(std::string_view key) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->Query("SELECT value FROM kv_store WHERE key = ?1", key);
  if (!s) return std::unexpected(s.error());
  auto r = s->Step();
  if (!r) return std::unexpected(r.error());
  return *r ? s->Text(0) : std::string();
}

Status Store::SetKV(std::string_view key, std::string_view value) {
  return internal::ExecOne(*pool_,
                           "INSERT INTO kv_store (key, value) VALUES (?1, ?2)"
                           " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                           key, value);
}

Status Store::AddCounter(std::string_view key, int64_t delta) {
  // One upsert: the read of the old value and the write of the new one
  // happen inside the database under its write lock, so concurrent adders
  // never lose an update.
  return internal::ExecOne(*pool_,
                           "INSERT INTO kv_store (key, value) VALUES (?1, CAST(?2 AS TEXT))"
                           " ON CONFLICT (key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + ?2 AS TEXT)",
                           key, delta);
}

int64_t Store::GetCounter(std::string_view key) {
  auto v = GetKV(key);
  if (!v || v->empty()) return 0;
  std::string_view t = *v;
  if (t.front() == '+') t.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return n;
}

Status Store::SaveJSON(std::string_view key, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return base::Fail(std::string("encode json: ") + e.what(), base::ErrorKind::kInvalid);
  }
  return SetKV(key, text);
}

LoadResult Store::LoadJSON(std::string_view key, nlohmann::json* out) {
  LoadResult r;
  auto v = GetKV(key);
  if (!v) {
    r.error = v.error();
    return r;
  }
  if (v->empty()) return r;
  r.found = true;
  try {
    *out = nlohmann::json::parse(*v);
  } catch (const std::exception& e) {
    r.error = base::Error(std::string("decode json: ") + e.what(), base::ErrorKind::kInvalid);
  }
  return r;
}

}  // namespace halvora::db
