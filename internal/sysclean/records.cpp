// The records' JSON: keys in declaration order, the optional texts left out
// when empty, and every list present (an empty list, never null).
#include "devclean/freed.h"
#include "sysclean/sysclean.h"

namespace halvora::sysclean {

// Keys go into an ordered_json in struct order, so the dump keeps that order. detail is written
// only when non-empty, giving {"path":…,"modified":17} for an item without one.
void to_json(nlohmann::ordered_json& j, const Item& v) {
  j = nlohmann::ordered_json::object();
  j["path"] = v.Path;
  j["name"] = v.Name;
  j["bytes"] = v.Bytes;
  j["modified"] = v.Modified;
  if (!v.Detail.empty()) j["detail"] = v.Detail;
}

void to_json(nlohmann::ordered_json& j, const Category& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["description"] = v.Description;
  j["kind"] = v.Kind;
  j["selected"] = v.Selected;
  j["auto"] = v.Auto;
  j["bytes"] = v.Bytes;
  j["count"] = v.Count;
  // items starts as an empty array before the loop, so a category with nothing writes [] rather
  // than null. note and permission appear only when set.
  j["items"] = nlohmann::ordered_json::array();
  for (const Item& it : v.Items) j["items"].push_back(it);
  if (!v.Note.empty()) j["note"] = v.Note;
  if (!v.Permission.empty()) j["permission"] = v.Permission;
}

void to_json(nlohmann::ordered_json& j, const Result& v) {
  j = nlohmann::ordered_json::object();
  // categories is created as an empty array first for the same reason: an empty Result still
  // writes [].
  j["categories"] = nlohmann::ordered_json::array();
  for (const Category& c : v.Categories) j["categories"].push_back(c);
  j["total"] = v.Total;
  j["scanned_at"] = v.ScannedAt;
  j["duration_ms"] = v.DurationMs;
}

void to_json(nlohmann::ordered_json& j, const Report& v) {
  j = nlohmann::ordered_json::object();
  j["freed_bytes"] = v.Freed;
  j["pending_bytes"] = v.Pending;
  // message is derived from the freed and pending bytes; with both at 0 it reads "0 B freed".
  j["message"] = devclean::ReleasedText({v.Freed, v.Pending});
  j["removed"] = v.Removed;
  j["cleaned"] = v.Cleaned;
  j["errors"] = v.Errors;
}

}  // namespace halvora::sysclean
