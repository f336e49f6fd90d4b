// The scanner's records as the dashboard reads them: keys in declaration
// order, lists always present.
#include "scanner/scanner.h"

namespace halvora::scanner {

nlohmann::ordered_json ToJSON(const Candidate& c) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // record's keys.
  nlohmann::ordered_json j;
  j["path"] = c.Path;
  j["rel_path"] = c.RelPath;
  j["folder_name"] = c.FolderName;
  j["name"] = c.Name;
  j["size"] = c.Size;
  j["atime"] = c.Atime;
  j["mtime"] = c.Mtime;
  j["age_days"] = c.AgeDays;
  return j;
}

nlohmann::ordered_json ToJSON(const FolderSummary& f) {
  nlohmann::ordered_json j;
  j["path"] = f.Path;
  j["name"] = f.Name;
  j["files"] = f.Files;
  j["bytes"] = f.Bytes;
  return j;
}

nlohmann::ordered_json ToJSON(const ScanResult& r) {
  nlohmann::ordered_json j;
  // Set before the loop, because with no candidates the loop never touches the key and it would be
  // absent from the record.
  j["candidates"] = nlohmann::ordered_json::array();
  for (const Candidate& c : r.Candidates) j["candidates"].push_back(ToJSON(c));
  j["total_count"] = r.TotalCount;
  j["total_bytes"] = r.TotalBytes;
  j["skipped_excluded"] = r.SkippedExcluded;
  j["skipped_small"] = r.SkippedSmall;
  j["skipped_icloud"] = r.SkippedICloud;
  // Folders get the same treatment for the same reason.
  j["folders"] = nlohmann::ordered_json::array();
  for (const FolderSummary& f : r.Folders) j["folders"].push_back(ToJSON(f));
  // Written last; the scanner tests compare the whole dump as text, so moving a key changes it.
  j["scanned_at"] = r.ScannedAt;
  return j;
}

}  // namespace halvora::scanner
