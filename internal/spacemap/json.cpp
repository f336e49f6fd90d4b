// The space map's records as the dashboard answers them.
#include "spacemap/spacemap.h"

namespace halvora::spacemap {

// Leaves out an empty path, a zero file count and an empty children list, which keeps leaves
// small. Children are written by this same function, recursively.
void to_json(nlohmann::ordered_json& j, const Node& n) {
  j = nlohmann::ordered_json::object();
  j["name"] = n.Name;
  if (!n.Path.empty()) j["path"] = n.Path;
  j["bytes"] = n.Bytes;
  if (n.Files != 0) j["files"] = n.Files;
  j["kind"] = n.Kind;
  if (!n.Children.empty()) {
    j["children"] = nlohmann::ordered_json::array();
    for (const Node& c : n.Children) j["children"].push_back(c);
  }
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  // The root goes through the Node overload, and ordered_json keeps the keys in the order listed
  // here.
  j = nlohmann::ordered_json{{"root", r.Root},
                             {"total", r.Total},
                             {"used", r.Used},
                             {"free", r.Free},
                             {"measured", r.Measured},
                             {"unreadable_folders", r.UnreadableFolders},
                             {"mounts_skipped", r.MountsSkipped},
                             {"scanned_at", r.ScannedAt},
                             {"seconds", r.Seconds}};
}

void to_json(nlohmann::ordered_json& j, const Progress& p) {
  // The record sent as "progress" in the space map's snapshot.
  j = nlohmann::ordered_json{{"files", p.Files}, {"bytes", p.Bytes}, {"path", p.Path}};
}

}  // namespace halvora::spacemap
