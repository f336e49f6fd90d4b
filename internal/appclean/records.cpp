// JSON of the app cleaner's records, keys in declaration order.
#include "appclean/records.h"

namespace halvora::appclean {

namespace {

// An empty vector would become null through some conversions; the lists the
// dashboard iterates are always arrays.
template <class T>
nlohmann::ordered_json Array(const std::vector<T>& v) {
  // Starting from array() makes an empty vector come out as [] rather than null.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const T& x : v) a.push_back(x);
  return a;
}

}  // namespace

// version, data_paths and blocked are dropped when empty; every other key is always written, so an
// unknown last_used appears as 0.
void to_json(nlohmann::ordered_json& j, const App& a) {
  j = nlohmann::ordered_json::object();
  j["name"] = a.Name;
  j["path"] = a.Path;
  j["bundle_id"] = a.BundleID;
  if (!a.Version.empty()) j["version"] = a.Version;
  j["bytes"] = a.Bytes;
  j["data_bytes"] = a.DataBytes;
  if (!a.DataPaths.empty()) j["data_paths"] = Array(a.DataPaths);
  j["last_used"] = a.LastUsed;
  j["installed"] = a.Installed;
  j["app_store"] = a.AppStore;
  j["running"] = a.Running;
  j["needs_admin"] = a.NeedsAdmin;
  if (!a.Blocked.empty()) j["blocked"] = a.Blocked;
}

void to_json(nlohmann::ordered_json& j, const Cache& c) {
  j = nlohmann::ordered_json::object();
  j["path"] = c.Path;
  j["name"] = c.Name;
  j["label"] = c.Label;
  j["bytes"] = c.Bytes;
  j["last_used"] = c.LastUsed;
  // warning is written only when set.
  if (!c.Warning.empty()) j["warning"] = c.Warning;
}

void to_json(nlohmann::ordered_json& j, const LeftoverItem& i) {
  j = nlohmann::ordered_json::object();
  j["path"] = i.Path;
  j["kind"] = i.Kind;
  j["bytes"] = i.Bytes;
}

void to_json(nlohmann::ordered_json& j, const Leftover& l) {
  j = nlohmann::ordered_json::object();
  j["id"] = l.ID;
  j["name"] = l.Name;
  // bundles and items are always arrays, even when empty, unlike App's data_paths, which is left
  // out.
  j["bundles"] = Array(l.Bundles);
  j["bytes"] = l.Bytes;
  j["modified"] = l.Modified;
  j["items"] = Array(l.Items);
}

// ordered_json keeps insertion order, so keys come out as written here; the byte totals are copied
// as they stand, not summed from the lists.
void to_json(nlohmann::ordered_json& j, const Result& r) {
  j = nlohmann::ordered_json::object();
  j["apps"] = Array(r.Apps);
  j["caches"] = Array(r.Caches);
  j["app_bytes"] = r.AppBytes;
  j["cache_bytes"] = r.CacheBytes;
  j["leftovers"] = Array(r.Leftovers);
  j["leftover_bytes"] = r.LeftoverBytes;
  j["scanned_at"] = r.ScannedAt;
}

}  // namespace halvora::appclean
