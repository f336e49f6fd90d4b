// The JSON form of a background item, as the dashboard reads it.
#include "startup/startup.h"

namespace halvora::startup {

void to_json(nlohmann::ordered_json& j, const Item& item) {
  j = nlohmann::ordered_json::object();
  j["label"] = item.label;
  j["plist"] = item.plist;
  j["program"] = item.program;
  j["name"] = item.name;
  j["scope"] = item.scope;
  j["when"] = item.when;
  j["running"] = item.running;
  if (item.pid != 0) j["pid"] = item.pid;
  j["enabled"] = item.enabled;
  j["missing"] = item.missing;
  if (!item.locked.empty()) j["locked"] = item.locked;
  j["admin"] = item.admin;
  j["modified"] = item.modified;
}

}  // namespace halvora::startup
