// The duplicate finder's records as the dashboard answers them.
#include "dupes/dupes.h"

namespace halvora::dupes {

// Keys come out in the order written, since ordered_json keeps insertion order; "cloud" appears
// only when set, so a file not in the cloud has no such key rather than false.
void to_json(nlohmann::ordered_json& j, const File& f) {
  j = nlohmann::ordered_json{{"path", f.Path}, {"name", f.Name}, {"folder", f.Folder}, {"modified", f.Modified}};
  if (f.Cloud) j["cloud"] = true;
}

void to_json(nlohmann::ordered_json& j, const Group& g) {
  j = nlohmann::ordered_json{{"id", g.ID},     {"bytes", g.Bytes},   {"kind", g.Kind},
                             {"files", g.Files}, {"keep", g.Keep},   {"wasted", g.Wasted},
                             {"in_drive", g.InDrive}};
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  // Starts as an empty array so a result with no groups answers [] rather than null, which the key
  // would hold if only push_back made it.
  j = nlohmann::ordered_json::object();
  j["groups"] = nlohmann::ordered_json::array();
  for (const Group& g : r.Groups) j["groups"].push_back(g);
  j["wasted"] = r.Wasted;
  j["in_drive"] = r.InDrive;
  j["scanned"] = r.Scanned;
  j["unreadable_folders"] = r.UnreadableFolders;
  j["roots"] = r.Roots;
  j["scanned_at"] = r.ScannedAt;
}

// The listing phase reports a total of 0, since the number of files is not known during the walk.
void to_json(nlohmann::ordered_json& j, const Progress& p) {
  j = nlohmann::ordered_json{{"phase", p.Phase}, {"done", p.Done}, {"total", p.Total}};
}

void to_json(nlohmann::ordered_json& j, const Report& r) {
  j = nlohmann::ordered_json{{"freed_bytes", r.Freed}, {"removed", r.Removed}, {"done", r.Done},
                             {"errors", r.Errors}};
}

}  // namespace halvora::dupes
