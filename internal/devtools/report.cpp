// The report records as the dashboard reads them, and the step that
// completes a report once its categories are in.
#include <chrono>

#include "devtools/shared.h"

namespace halvora::devtools {

// detail, modified and blocked are written only when set, so the dashboard finds them absent
// rather than empty or zero. The other keys always appear, in this order.
void to_json(nlohmann::ordered_json& j, const Item& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.Id;
  j["name"] = v.Name;
  if (!v.Detail.empty()) j["detail"] = v.Detail;
  j["bytes"] = v.Bytes;
  if (v.Modified != 0) j["modified"] = v.Modified;
  j["selected"] = v.Selected;
  if (!v.Blocked.empty()) j["blocked"] = v.Blocked;
}

void to_json(nlohmann::ordered_json& j, const Category& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.Id;
  j["title"] = v.Title;
  j["description"] = v.Description;
  j["review"] = v.Review;
  j["selected"] = v.Selected;
  j["bytes"] = v.Bytes;
  j["count"] = v.Count;
  // items is always an array, [] when the category has none.
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& it : v.Items) j["items"].push_back(it);
  if (!v.Note.empty()) j["note"] = v.Note;
}

// reason, engine and note are left out when empty; categories is always an array.
void to_json(nlohmann::ordered_json& j, const Report& v) {
  j = nlohmann::ordered_json::object();
  j["tool"] = v.Tool;
  j["available"] = v.Available;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.Engine.empty()) j["engine"] = v.Engine;
  j["categories"] = nlohmann::ordered_json::array();
  for (const auto& c : v.Categories) j["categories"].push_back(c);
  j["total"] = v.Total;
  if (!v.Note.empty()) j["note"] = v.Note;
  j["scanned_at"] = v.ScannedAt;
}

void to_json(nlohmann::ordered_json& j, const CleanResult& v) {
  j = nlohmann::ordered_json::object();
  j["freed_bytes"] = v.FreedBytes;
  j["removed"] = v.Removed;
  j["errors"] = nlohmann::ordered_json::array();
  for (const auto& e : v.Errors) j["errors"].push_back(e);
}

// Total is reset first, so finishing a report twice does not double it. For example, items of 3
// and 4 replace a preset 999 with 7, while a category without items keeps its own bytes.
void finish(Report& r) {
  // Whole seconds since the Unix epoch on the system clock.
  r.ScannedAt = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  r.Total = 0;
  for (auto& c : r.Categories) {
    if (!c.Items.empty()) {
      c.Bytes = 0;
      for (const auto& it : c.Items) c.Bytes += it.Bytes;
      if (c.Count == 0) c.Count = static_cast<int>(c.Items.size());
    }
    r.Total += c.Bytes;
  }
}

}  // namespace halvora::devtools
