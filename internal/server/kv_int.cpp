// The kv store's integer reader, shared by the areas that keep settings and
// last-run figures as decimal text (the developer and the system
// auto-cleans).
#include <charconv>

#include "server/server.h"

namespace halvora::server {

int64_t Server::kvInt(std::string_view key, int64_t def) const { return KVInt(deps_.store.get(), key, def); }

int64_t KVInt(db::Store* store, std::string_view key, int64_t def) {
  if (!store) return def;
  auto v = store->GetKV(key);
  if (!v || v->empty()) return def;
  int64_t out = 0;
  const char* first = v->data();
  const char* last = first + v->size();
  // A leading "+" parses, as a signed decimal reader takes it; nothing is trimmed.
  if (*first == '+' && v->size() > 1 && first[1] != '-') ++first;
  auto [p, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || p != last) return def;
  return out;
}

}  // namespace halvora::server
