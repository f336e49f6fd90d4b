// The archives in the drive, projects first, then applications; the page
// tells them apart by their folder.
#include "server/dev/dev_state.h"
#include "server/http/json_writer.h"

namespace halvora::server {

void Server::handleDevArchives(const httplib::Request&, httplib::Response& res) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (deps_.store) {
    for (const char* folder : {"/Archive/Projects", "/Archive/Apps"}) {
      auto dir = deps_.store->GetNodeByPath(folder);
      if (!dir) continue;
      auto children = deps_.store->ListChildren(dir->Inode);
      if (!children) continue;
      for (const db::Node& n : *children)
        if (!n.IsDir) out.push_back(db::ToJSON(n));
    }
  }
  writeJSON(res, 200, out);
}

}  // namespace halvora::server
