// The Google connection endpoints: saving an OAuth client (uploaded, typed
// in, or found in Downloads or on the Desktop), the consent address, the
// callback that Google sends the browser back to, the connection test, and
// switching, disconnecting or resetting the cloud provider.
//
// A sign-in only completes for the one consent address this daemon handed
// out last, once and before it expires: the Google client checks the state,
// and a refused callback changes nothing here. Every consent address the
// browser is given is checked to be the configured Google sign-in page.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "gdrive/router.h"
#include "macos/platform.h"
#include "server/google/client_file_search.h"
#include "server/google/google_links.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/http/result.h"
#include "server/server.h"

namespace halvora::server {
namespace {

constexpr size_t kMaxClientFile = 1 << 20;

constexpr char kCallbackPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0;height:100vh;"
    "display:flex;flex-direction:column;align-items:center;justify-content:center;background:#0b0f19;"
    "color:#fff;font-family:system-ui,sans-serif\"><h2>Google Account Authorized!</h2>"
    "<p style=\"color:#94a3b8\">Running connection test in Halvora...</p>"
    "<script>setTimeout(()=>location.href=\"/?tab=setup\",800)</script></body></html>";

// The callback's answers are shown as text, never as markup: an error text
// may quote what Google or the request sent.
void PlainText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, "text/plain; charset=utf-8");
}

// "3 changes are still waiting to reach Google Drive".
std::string PendingGoogleWork(int64_t n) {
  return base::Sprintf("%lld change%s still waiting to reach Google Drive", static_cast<long long>(n),
                       n == 1 ? " is" : "s are");
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The consent address for this listener's callback, refused unless it is
// the configured Google sign-in page.
base::Result<std::string> ConsentURL(gdrive::Client& client, const std::string& redirect) {
  auto url = client.AuthURL(redirect);
  if (!url) return url;
  if (!IsGoogleConsentURL(*url, client.Settings()))
    return base::Fail("the OAuth client's sign-in address is not Google's (" + client.Settings().AuthURL + ")");
  return url;
}

// After a sign-in: work a forced disconnect kept for an account is made
// now if this is that account. Another account cannot make it (its ids
// name nothing there), and holding it would hold this account's own work
// too, so it is given up and the user told which account still has those
// files as they were.
void SettleKeptGoogleWork(db::Store& store, gdrive::Client& client, events::Bus* bus) {
  auto held = store.GetKV(gdrive::kGooglePendingAccountKey);
  if (!held || held->empty()) return;
  const std::string now = client.UserEmail();
  if (now.empty()) return;  // the account is not known yet: keep holding
  auto same = [](const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                  std::tolower(static_cast<unsigned char>(y)); });
  };
  bool failed = false;
  if (!same(now, *held)) {
    int64_t dropped = 0;
    for (;;) {
      auto ops = store.ListCloudOpsOutside(gdrive::kSandboxIDPrefix, 500);
      if (!ops) return;  // still held; the next sign-in tries again
      for (const auto& op : *ops) {
        if (store.DeleteCloudOp(op.ID)) {
          ++dropped;
        } else {
          failed = true;
        }
      }
      if (ops->size() < 500 || failed) break;
    }
    if (dropped > 0) {
      std::string msg = base::Sprintf(
          "%lld change%s kept for Google Drive of %s %s not made: %s is signed in now, and only %s can make "
          "%s. Those files stay as they were in %s's Drive.",
          static_cast<long long>(dropped), dropped == 1 ? "" : "s", held->c_str(), dropped == 1 ? "was" : "were",
          now.c_str(), held->c_str(), dropped == 1 ? "it" : "them", held->c_str());
      if (auto st = store.LogActivity("error", "/", msg, 0); !st) {
        base::Logf("activity log: %s", st.error().message().c_str());
      }
      if (bus) bus->Publish({.Type = "error", .Path = "/", .Message = msg});
    }
  }
  // What could not be given up stays held, never run against this account.
  if (!failed) (void)store.SetKV(gdrive::kGooglePendingAccountKey, "");
}

}  // namespace

// Built from the listener this server bound, never from a request's Host
// header, so nobody can have Google send a sign-in code somewhere else.
std::string Server::oauthRedirectURI() const { return URL() + "api/oauth/callback"; }

void Server::handleUploadCredentials(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  if (!deps_.googleClient) {
    writeError(res, 500, "google client unavailable");
    return;
  }
  std::string_view raw(req.body);
  if (raw.size() > kMaxClientFile) raw = raw.substr(0, kMaxClientFile);
  if (auto st = CheckClientFileAddresses(raw, deps_.googleClient->Settings()); !st) {
    writeResult(res, st.error(), 400);
    return;
  }
  if (auto st = deps_.googleClient->SaveCredentials(raw); !st) {
    writeResult(res, st.error(), 400);
    return;
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"saved", true}});
}

void Server::handleOAuthQuickConnect(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  if (!deps_.googleClient) {
    writeError(res, 500, "google client unavailable");
    return;
  }
  auto body = ReadBody(req, res);
  if (!body) return;
  std::optional<std::string> id = GetString(*body, "client_id");
  std::optional<std::string> secret = GetString(*body, "client_secret");
  if (!id || !secret) {
    writeError(res, 400, "invalid json");
    return;
  }
  if (auto st = deps_.googleClient->SaveClientIDSecret(*id, *secret); !st) {
    writeResult(res, st.error(), 400);
    return;
  }
  auto url = ConsentURL(*deps_.googleClient, oauthRedirectURI());
  if (!url) {
    writeResult(res, url.error(), 500);
    return;
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"auth_url", *url}});
}

void Server::handleOAuthAutoDetect(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  if (!deps_.googleClient) {
    writeError(res, 500, "google client unavailable");
    return;
  }
  std::string home = macos::CurrentPlatform()->home_dir();
  if (home.empty()) {
    writeError(res, 404, "could not locate home directory");
    return;
  }
  auto found = FindClientFile(home);
  if (!found) {
    writeError(res, 404, "No Google client_secret_*.json or credentials.json found in Downloads or Desktop");
    return;
  }
  auto raw = base::ReadFile(*found);
  if (!raw) {
    writeResult(res, raw.error(), 500);
    return;
  }
  std::string name = BaseName(*found);
  base::Status st = CheckClientFileAddresses(*raw, deps_.googleClient->Settings());
  if (st) st = deps_.googleClient->SaveCredentials(*raw);
  if (!st) {
    writeError(res, 400,
               "Found " + name + " but it wasn't valid Google OAuth JSON: " + st.error().message());
    return;
  }
  auto url = ConsentURL(*deps_.googleClient, oauthRedirectURI());
  if (!url) {
    writeResult(res, url.error(), 500);
    return;
  }
  nlohmann::ordered_json j;
  j["file"] = name;
  j["auth_url"] = *url;
  writeJSON(res, 200, j);
}

void Server::handleOAuthTest(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, {"GET", "POST"}, "POST or GET required")) return;
  bool credentialsOK = false, authOK = false, driveOK = false, folderOK = false;
  std::string email, rootID, error, help;
  std::optional<gdrive::QuotaInfo> quota;

  auto answer = [&] {
    nlohmann::ordered_json j;
    j["credentials_ok"] = credentialsOK;
    j["auth_ok"] = authOK;
    j["drive_api_ok"] = driveOK;
    j["folder_ok"] = folderOK;
    if (!email.empty()) j["email"] = email;
    if (quota) j["quota"] = gdrive::ToJSON(*quota);
    if (!rootID.empty()) j["root_folder_id"] = rootID;
    if (!error.empty()) j["error"] = error;
    if (!help.empty()) j["help_url"] = help;
    writeJSON(res, 200, j);
  };

  auto client = deps_.googleClient;
  if (client) {
    credentialsOK = client->HasCredentials();
    authOK = client->IsAuthenticated();
    email = client->UserEmail();
  }
  if (!credentialsOK) {
    error = "No Google OAuth credentials found yet. Complete Steps 1–3 first.";
    return answer();
  }
  if (!authOK) {
    error = "Credentials are saved, but you haven't signed in with Google yet.";
    return answer();
  }

  base::Context ctx = requestContext().WithTimeout(opts_.oauthTestTimeout);
  auto q = client->StorageQuota(ctx);
  if (!q) {
    error = q.error().message();
    help = ExtractHelpURL(error, client->Settings());
    return answer();
  }
  driveOK = true;
  quota = *q;
  if (!q->UserEmail.empty()) email = q->UserEmail;

  std::string rootName;
  {
    std::shared_lock lock(mu_);
    rootName = deps_.cfg->Get()->GDriveRootFolder;
  }
  auto root = client->EnsureRootFolder(ctx, rootName);
  if (!root) {
    error = root.error().message();
    help = ExtractHelpURL(error, client->Settings());
    return answer();
  }
  folderOK = true;
  rootID = *root;
  saveConfig(changeConfig([](config::Config& c) { c.ProviderMode = "gdrive"; }));
  if (deps_.tiering) {
    deps_.tiering->ResetRootCache();
    deps_.tiering->TriggerSync();
  }
  answer();
}

void Server::handleOAuthStart(const httplib::Request&, httplib::Response& res) {
  if (!deps_.googleClient) {
    writeError(res, 400, "google client unavailable");
    return;
  }
  auto url = ConsentURL(*deps_.googleClient, oauthRedirectURI());
  if (!url) {
    writeResult(res, url.error(), 400);
    return;
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"auth_url", *url}});
}

void Server::handleOAuthCallback(const httplib::Request& req, httplib::Response& res) {
  std::string code = req.get_param_value("code");
  std::string state = req.get_param_value("state");
  if (code.empty()) {
    PlainText(res, 400, "Missing OAuth authorization code.");
    return;
  }
  if (!deps_.googleClient) {
    PlainText(res, 500, "OAuth failed: google client unavailable");
    return;
  }
  // The client takes the state only if it is the pending one, unexpired and
  // unused; anything else fails here before a code reaches Google.
  if (auto st = deps_.googleClient->ExchangeCode(requestContext(), code, state); !st) {
    PlainText(res, 500, "OAuth failed: " + st.error().message());
    return;
  }
  if (deps_.store) SettleKeptGoogleWork(*deps_.store, *deps_.googleClient, deps_.bus.get());
  saveConfig(changeConfig([](config::Config& c) { c.ProviderMode = "gdrive"; }));
  if (deps_.tiering) {
    deps_.tiering->ResetRootCache();
    deps_.tiering->TriggerSync();
  }
  res.status = 200;
  res.set_content(kCallbackPage, "text/html; charset=utf-8");
}

void Server::handleOAuthDisconnect(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  bool force = false;
  if (req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto body = ReadBody(req, res);
    if (!body) return;
    auto f = GetBool(*body, "force");
    if (!f) {
      writeError(res, 400, "invalid json");
      return;
    }
    force = *f;
  }
  int64_t pending = 0;
  if (deps_.store) {
    // Signed out, Google's copies could no longer be read or moved back;
    // forcing does not change that, so it is never forced.
    if (auto n = deps_.store->CountCloudFilesOutside(gdrive::kSandboxIDPrefix); n && *n > 0) {
      writeError(res, 409,
                 base::Sprintf("%lld file%s kept in Google Drive. Choose the sandbox first: they move back to this "
                               "computer, and then you can disconnect.",
                               static_cast<long long>(*n), *n == 1 ? " is" : "s are"));
      return;
    }
    // Removals and moves that have not reached Google yet can only be made
    // by this account: unless the user accepts that they wait for it, the
    // account stays connected so they go through.
    auto n = deps_.store->CountCloudOpsOutside(gdrive::kSandboxIDPrefix);
    if (!n) {
      writeResult(res, n.error(), 500);
      return;
    }
    pending = *n;
    if (pending > 0 && !force) {
      // The count beside the text lets a page offer to disconnect anyway.
      writeJSON(res, 409,
                nlohmann::ordered_json{{"error", PendingGoogleWork(pending) + "; sync or wait before disconnecting"},
                                       {"pending_ops", pending}});
      return;
    }
  }
  std::string email;
  if (deps_.googleClient) {
    email = deps_.googleClient->UserEmail();
    if (pending > 0 && deps_.store) {
      // Named before the sign-out, so no other account ever makes them. An
      // account already named keeps its claim: its work is still there.
      auto held = deps_.store->GetKV(gdrive::kGooglePendingAccountKey);
      base::Status st = held ? base::Status{} : base::Status(std::unexpected(held.error()));
      if (st && held->empty()) st = deps_.store->SetKV(gdrive::kGooglePendingAccountKey, email);
      if (!st) {
        writeResult(res, st.error(), 500);
        return;
      }
    }
    if (auto st = deps_.googleClient->Disconnect(); !st) {
      // Signed out, but the saved token is still on disk and would sign the
      // daemon in again at its next start: say so.
      writeResult(res, st.error(), 500);
      return;
    }
  }
  saveConfig(changeConfig([](config::Config& c) { c.ProviderMode = "simulated"; }));
  if (deps_.tiering) deps_.tiering->ResetRootCache();
  nlohmann::ordered_json answer{{"disconnected", true}};
  if (pending > 0) {
    answer["pending_ops"] = pending;
    answer["message"] = PendingGoogleWork(pending) + ". " + (pending == 1 ? "It is" : "They are") +
                        " kept and go through when you connect " +
                        (email.empty() ? std::string("the same Google account") : email) + " again.";
  }
  writeJSON(res, 200, answer);
}

void Server::handleOAuthUseBuiltIn(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  if (!deps_.googleClient) {
    writeError(res, 400, "google client unavailable");
    return;
  }
  std::string mode;
  {
    std::shared_lock lock(mu_);
    mode = deps_.cfg->Get()->ProviderMode;
  }
  if (deps_.googleClient->HasCustomCredentials() && mode == "gdrive" && deps_.store) {
    auto n = deps_.store->CountCloudNodes();
    if (n && *n > 0) {
      writeError(res, 409,
                 "Your drive has " + std::to_string(*n) +
                     " items stored through your own Google project. Keep using it: Halvora’s sign-in can’t "
                     "reach files another project uploaded.");
      return;
    }
  }
  if (auto st = deps_.googleClient->UseBuiltIn(); !st) {
    writeResult(res, st.error(), 400);
    return;
  }
  if (deps_.tiering) deps_.tiering->ResetRootCache();
  writeJSON(res, 200, nlohmann::ordered_json{{"ok", true}});
}

void Server::handleSwitchProvider(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res);
  if (!body) return;
  std::optional<std::string> mode = GetString(*body, "mode");
  if (!mode) {
    writeError(res, 400, "invalid json");
    return;
  }
  if (*mode != "gdrive" && *mode != "simulated") {
    writeError(res, 400, "mode must be 'gdrive' or 'simulated'");
    return;
  }
  // Recorded before the mode itself: the start-up rule that moves an
  // unpicked sandbox to a found sign-in must never see this pick unrecorded.
  if (deps_.store) {
    if (auto st = deps_.store->SetKV(config::kProviderChosenKey, *mode); !st) {
      writeResult(res, st.error(), 500);
      return;
    }
  }
  saveConfig(changeConfig([&](config::Config& c) { c.ProviderMode = *mode; }));
  if (deps_.tiering) deps_.tiering->ResetRootCache();
  writeJSON(res, 200, nlohmann::ordered_json{{"provider_mode", *mode}});
}

}  // namespace halvora::server
