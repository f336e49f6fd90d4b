// The background launch items: the list, the system's own settings for
// them (the user's autostart folder on Linux), and switching an item or removing one left behind by a deleted app.
// Every change answers with a fresh list.
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/platform_kind.h"
#include "macos/opener.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/http/result.h"
#include "server/server.h"
#include "startup/linux_items.h"
#include "startup/startup.h"

namespace halvora::server {
namespace {

constexpr char kLoginItemsPane[] = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

nlohmann::ordered_json Items(const base::Context& ctx) {
  nlohmann::ordered_json j;
  j["items"] = nlohmann::ordered_json::array();
  for (const startup::Item& it : startup::Scan(ctx)) j["items"].push_back(it);
  return j;
}

// The body of a change: its plist, and "enable" for a switch. Empty when it
// has answered already.
std::optional<std::pair<std::string, bool>> DecodeStartup(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return std::nullopt;
  auto body = ReadBody(req, res, "plist required");
  if (!body) return std::nullopt;
  auto plist = GetString(*body, "plist");
  auto enable = GetBool(*body, "enable");
  if (!plist || !enable || plist->empty()) {
    writeError(res, 400, "plist required");
    return std::nullopt;
  }
  return std::make_pair(*plist, *enable);
}

}  // namespace

void Server::handleStartup(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") {
    if (base::OnLinux()) {
      // Here the settings are the user's autostart folder itself.
      const std::string dir = startup::UserAutostartDir();
      if (dir.empty() || !base::MakeDirs(dir, 0755) || !macos::OpenInFinder(dir)) {
        writeError(res, 500, "can’t open the autostart folder");
        return;
      }
    } else {
      (void)macos::OpenURL(kLoginItemsPane);
    }
    writeJSON(res, 200, nlohmann::ordered_json{{"opened", true}});
    return;
  }
  writeJSON(res, 200, Items(requestContext()));
}

void Server::handleStartupToggle(const httplib::Request& req, httplib::Response& res) {
  auto change = DecodeStartup(req, res);
  if (!change) return;
  if (auto st = startup::SetEnabled(requestContext(), change->first, change->second); !st) {
    writeError(res, 400, st.error().message());
    return;
  }
  writeJSON(res, 200, Items(requestContext()));
}

void Server::handleStartupRemove(const httplib::Request& req, httplib::Response& res) {
  auto change = DecodeStartup(req, res);
  if (!change) return;
  if (auto st = startup::Remove(requestContext(), change->first); !st) {
    writeError(res, 400, st.error().message());
    return;
  }
  if (deps_.store) (void)deps_.store->LogActivity("devclean", change->first, "Removed a leftover background item", 0);
  writeJSON(res, 200, Items(requestContext()));
}

}  // namespace halvora::server
