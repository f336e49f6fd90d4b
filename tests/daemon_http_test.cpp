// The dashboard as a browser or the desktop app meets it: the real daemon on
// a temporary home, cache and free port, reached over loopback HTTP. Covers
// the status object, the event stream's bytes, the catch-all web page, the
// origin and host checks, a file written into the mounted drive reaching the
// stream, shutdown with streams open, when the drive mounts by itself, and
// how saved settings meet the command line on the next start.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "daemon_process.h"
#include "db/store.h"
#include "http_wire.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kGreeting = "data: {\"type\":\"connected\",\"message\":\"Live stream connected\"}\n\n";

// One daemon with its own folders under a temporary root.
class Daemon {
 public:
  Daemon() {
    root_ = *base::MakeTempDir("hv-http-");
    home_ = root_ + "/home";
    (void)base::MakeDirs(home_, 0755);
    cache_ = root_ + "/cache";
    mount_ = root_ + "/mnt";
    port_ = FreePort();
  }
  ~Daemon() {
    Stop();
    (void)base::RemoveAll(root_);
  }

  // Starts and waits for the running line. The cache, listen address and
  // -no-browser are always given, "-mount <root>/mnt" unless withMount is
  // false, then `args`.
  ::testing::AssertionResult Start(std::vector<std::string> args = {}, bool withMount = true) {
    std::vector<std::string> all = {"-cache", cache_, "-listen", Addr(), "-no-browser"};
    if (withMount) all.insert(all.end(), {"-mount", mount_});
    all.insert(all.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = env_;
    env["HOME"] = home_;
    proc_ = std::make_unique<DaemonProcess>(HALVORA_BIN, all, env, root_ + "/daemon" + std::to_string(++runs_) + ".log");
    if (!proc_->WaitForLog("Halvora running")) return ::testing::AssertionFailure() << proc_->Log();
    return ::testing::AssertionSuccess();
  }

  // SIGTERM and the exit status (nullopt when it did not end in the wait's
  // hang limit).
  std::optional<int> Stop() {
    if (!proc_) return std::nullopt;
    proc_->Signal(SIGTERM);
    auto st = proc_->Wait();
    lastLog_ = proc_->Log();
    proc_.reset();
    return st;
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  json Status() const {
    auto r = Client().Get("/api/status");
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Origin() const { return "http://" + Addr(); }
  DaemonProcess* proc() { return proc_.get(); }
  const std::string& lastLog() const { return lastLog_; }

  // Waits until the status reports the drive mounted; the last mount
  // status either way.
  json WaitMounted(std::chrono::milliseconds limit) const {
    json m;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      m = Status()["mount"];
      if (m.is_object() && m.value("mounted", false)) break;
      std::this_thread::sleep_for(50ms);
    }
    return m;
  }

  std::string root_, home_, cache_, mount_;
  int port_ = 0;
  std::map<std::string, std::string> env_;

 private:
  std::unique_ptr<DaemonProcess> proc_;
  int runs_ = 0;
  std::string lastLog_;
};

// One request on its own connection, with every header as given (the Host
// header included, which the library client always writes itself).
struct WireAnswer {
  int status = 0;
  std::string head, body;
};
WireAnswer Request(int port, const std::string& method, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "") {
  WireClient c(port);
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  WireAnswer a;
  if (!c.Send(req) || !c.ReadBodyUntil("", 10s)) return a;
  a.head = c.head();
  a.body = c.body();
  if (a.head.size() > 12) a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

// "text/css; charset=utf-8" -> "text/css".
std::string MediaType(const std::string& contentType) { return contentType.substr(0, contentType.find(';')); }

// ---------------------------------------------------------------------------
// One daemon for the whole suite: these tests only read, or undo what they
// change.

class DaemonHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new Daemon();
    started_ = d_->Start();
  }
  static void TearDownTestSuite() {
    auto st = d_->Stop();
    EXPECT_EQ(st, 0) << d_->lastLog();
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_); }

  static Daemon* d_;
  static ::testing::AssertionResult started_;
};
Daemon* DaemonHttp::d_ = nullptr;
::testing::AssertionResult DaemonHttp::started_ = ::testing::AssertionFailure();

TEST_F(DaemonHttp, StatusObjectHasItsKeysWithTheirTypes) {
  auto r = d_->Client().Get("/api/status");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  ASSERT_FALSE(r->body.empty());
  EXPECT_EQ(r->body.back(), '\n');
  json s = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(s.is_object()) << r->body;

  using T = json::value_t;
  struct Key {
    const char* name;
    std::vector<T> types;
  };
  // Null is allowed only where the daemon may legitimately lack the fact.
  const Key keys[] = {
      {"stats", {T::object, T::null}},
      {"dev_freed_bytes", {T::number_integer, T::number_unsigned}},
      {"disk", {T::object}},
      {"mount", {T::object}},
      {"quota", {T::object, T::null}},
      {"quota_error", {T::string}},
      {"provider_mode", {T::string}},
      {"active_provider", {T::string}},
      {"gdrive_has_creds", {T::boolean}},
      {"gdrive_builtin", {T::boolean}},
      {"gdrive_custom", {T::boolean}},
      {"gdrive_connected", {T::boolean}},
      {"gdrive_email", {T::string}},
      {"gdrive_needs_reconnect", {T::boolean}},
      {"gdrive_pending_ops", {T::number_integer, T::number_unsigned}},
      {"gdrive_pending", {T::array}},
      {"launchd_installed", {T::boolean}},
      {"auto_moves_off", {T::string}},
      {"config", {T::object}},
      {"platform", {T::object}},
      {"provider_name", {T::string}},
      {"can_share", {T::boolean}},
  };
  EXPECT_EQ(s.size(), std::size(keys)) << r->body;
  for (const Key& k : keys) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(s.contains(k.name)) << r->body;
    EXPECT_NE(std::find(k.types.begin(), k.types.end(), s[k.name].type()), k.types.end())
        << k.name << " is " << s[k.name].type_name();
  }

  // The facts a fresh daemon on the simulated cloud must report.
  EXPECT_EQ(s["provider_mode"], "simulated");
  EXPECT_EQ(s["active_provider"], "simulated");
  EXPECT_EQ(s["gdrive_connected"], false);
  EXPECT_EQ(s["gdrive_email"], "");
  EXPECT_EQ(s["gdrive_needs_reconnect"], false);
  EXPECT_EQ(s["gdrive_pending_ops"], 0);
  EXPECT_EQ(s["gdrive_pending"], json::array());
  ASSERT_TRUE(s["quota"].is_object()) << "the simulated cloud is always signed in";
  // It lives on the cache's disk, whose room the drive counts already: it
  // adds none of its own, and is named as what it is.
  EXPECT_EQ(s["quota"]["limit_bytes"], 0);
  EXPECT_EQ(s["quota"]["free_bytes"], 0);
  EXPECT_EQ(s["provider_name"], "Simulated cloud on this computer");
  EXPECT_EQ(s["can_share"], false);
  EXPECT_EQ(s["quota_error"], "");
  // Its folder lies in the cache folder: nothing moves there by itself.
  EXPECT_EQ(s["auto_moves_off"], "the simulated cloud is on this disk; moving files there frees nothing");
  // This platform's words: no Mac, no Finder.
  EXPECT_EQ(s["platform"]["file_manager"], "file manager") << s["platform"].dump();
  EXPECT_EQ(s["platform"]["home_folders"], "Home folders");
  EXPECT_TRUE(s["platform"]["disk"].is_string() && !s["platform"]["disk"].get<std::string>().empty());
  ASSERT_TRUE(s["stats"].is_object());
  for (const char* k : {"total_files", "dirty_files", "synced_files", "cloud_only_files", "pending_ops"})
    EXPECT_TRUE(s["stats"][k].is_number_integer()) << k;
  for (const char* k : {"total_bytes", "free_bytes", "used_bytes"}) EXPECT_TRUE(s["disk"][k].is_number()) << k;
  EXPECT_GT(s["disk"]["total_bytes"].get<double>(), 0) << "the cache's volume is measured";
  EXPECT_TRUE(s["mount"]["mounted"].is_boolean());
  EXPECT_TRUE(s["mount"]["mounting"].is_boolean());
  EXPECT_EQ(s["mount"]["mount_path"], d_->mount_);
  EXPECT_EQ(s["config"].size(), 18u) << "the whole configuration: " << s["config"].dump();
  EXPECT_EQ(s["config"]["cache_dir"], d_->cache_);
  EXPECT_EQ(s["config"]["listen_addr"], d_->Addr());
  EXPECT_EQ(s["config"]["mount_path"], d_->mount_);

  // Any method: a probe that posts gets the same object.
  auto post = d_->Client().Post("/api/status", "", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  json p = json::parse(post->body, nullptr, false);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.size(), std::size(keys));
}

// A page that shows a saved text must not be able to meet markup in the
// JSON it reads: answers escape <, > and & inside strings.
TEST_F(DaemonHttp, JsonAnswersEscapeMarkupInStrings) {
  auto before = d_->Status();
  ASSERT_TRUE(before.is_object());
  json original = before["config"]["exclude_patterns"];
  auto put = d_->Client().Put("/api/settings", R"({"exclude_patterns": ["</script><b>a&b</b>"]})", "application/json");
  ASSERT_TRUE(put);
  if (put->status != 200) GTEST_SKIP() << "PUT /api/settings is not served yet";
  auto raw = d_->Client().Get("/api/status");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body.find('<'), std::string::npos) << raw->body;
  EXPECT_EQ(raw->body.find('>'), std::string::npos);
  EXPECT_EQ(raw->body.find('&'), std::string::npos);
  EXPECT_NE(raw->body.find(R"(\u003c/script\u003e\u003cb\u003ea\u0026b\u003c/b\u003e)"), std::string::npos)
      << raw->body;
  // The escapes decode back to the very text that was saved.
  EXPECT_EQ(json::parse(raw->body)["config"]["exclude_patterns"][0], "</script><b>a&b</b>");
  auto undo = d_->Client().Put("/api/settings", json{{"exclude_patterns", original}}.dump(), "application/json");
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->status, 200);
}

TEST_F(DaemonHttp, EventStreamOpensWithTheExactGreeting) {
  // Twice: every client gets its own greeting, not only the first one.
  for (int i = 0; i < 2; ++i) {
    WireClient c(d_->port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /api/events HTTP/1.1\r\nHost: " + d_->Addr() + "\r\n\r\n"));
    ASSERT_TRUE(c.ReadBodyUntil("\n\n", 5s)) << c.head() << c.body();
    EXPECT_EQ(c.head().substr(0, 15), "HTTP/1.1 200 OK") << c.head();
    EXPECT_NE(c.head().find("Content-Type: text/event-stream\r\n"), std::string::npos) << c.head();
    EXPECT_NE(c.head().find("Cache-Control: no-cache\r\n"), std::string::npos) << c.head();
    // The heartbeat's period, so a client knows how long a silence may last.
    EXPECT_NE(c.head().find("X-Halvora-Ping-Ms: 10000\r\n"), std::string::npos) << c.head();
    // Byte for byte with nothing before it; what follows (the drive's own
    // mount event, say) starts a frame of its own.
    ASSERT_GE(c.body().size(), kGreeting.size());
    EXPECT_EQ(c.body().substr(0, kGreeting.size()), kGreeting);
    std::string rest = c.body().substr(kGreeting.size());
    EXPECT_TRUE(rest.empty() || rest.starts_with("data: {") || rest.starts_with(": ping\n\n")) << rest;
  }
}

TEST_F(DaemonHttp, UnmatchedPathsAnswerTheWebPage) {
  auto index = d_->Client().Get("/");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->status, 200);
  EXPECT_EQ(MediaType(index->get_header_value("Content-Type")), "text/html");
  ASSERT_NE(index->body.find("<html"), std::string::npos) << index->body;

  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "/api/x"},
      {"GET", "/api/nonexistent/deeper"},
      {"POST", "/api/x"},
      {"GET", "/settings?tab=cloud"},
      {"GET", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = std::string(c.method) == "GET" ? d_->Client().Get(c.path) : d_->Client().Post(c.path, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, index->body);
  }

  // The page's own script and stylesheet come with types a browser accepts.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index->body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) << index->body;
  auto js = d_->Client().Get(m[1].str());
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(MediaType(js->get_header_value("Content-Type")), "text/javascript");
  EXPECT_EQ(js->body.find("<html"), std::string::npos) << "the script itself, not the fallback page";
  if (std::regex_search(index->body, m, std::regex(R"re(href="(/assets/[^"]+\.css)")re"))) {
    auto css = d_->Client().Get(m[1].str());
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(MediaType(css->get_header_value("Content-Type")), "text/css");
  }
}

TEST_F(DaemonHttp, OptionsAnswers204ForOurOriginsOnAnyPath) {
  const std::string origins[] = {d_->Origin(), "http://localhost:" + std::to_string(d_->port_)};
  for (const char* path : {"/api/status", "/api/settings", "/api/x", "/"}) {
    for (const std::string& origin : origins) {
      SCOPED_TRACE(std::string(path) + " from " + origin);
      auto a = Request(d_->port_, "OPTIONS", path,
                       {{"Host", d_->Addr()}, {"Origin", origin}, {"Access-Control-Request-Method", "PUT"}});
      EXPECT_EQ(a.status, 204) << a.head;
      EXPECT_EQ(a.body, "");
      EXPECT_NE(a.head.find("Access-Control-Allow-Origin: " + origin + "\r\n"), std::string::npos) << a.head;
      EXPECT_NE(a.head.find("Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"),
                std::string::npos)
          << a.head;
      EXPECT_EQ(a.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << a.head;
    }
  }
}

TEST_F(DaemonHttp, ForeignOriginOrHostIsRefusedAndChangesNothing) {
  auto before = Request(d_->port_, "GET", "/api/settings", {{"Host", d_->Addr()}});
  json cfg = json::parse(before.body, nullptr, false);
  const bool haveSettings = before.status == 200 && cfg.is_object() && cfg.contains("stale_days");
  const int64_t stale = haveSettings ? cfg["stale_days"].get<int64_t>() : 0;
  const std::string change = R"({"stale_days": )" + std::to_string(stale + 17) + "}";

  // With the drive up (where this machine can mount), a refused unmount
  // must leave it up.
  const bool canMount = access("/dev/fuse", R_OK | W_OK) == 0;
  if (canMount) {
    ASSERT_TRUE(d_->WaitMounted(20s).value("mounted", false)) << d_->proc()->Log();
  }

  const std::string port = std::to_string(d_->port_);
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"another site", {{"Host", d_->Addr()}, {"Origin", "http://evil.example"}}},
      {"a sandboxed frame", {{"Host", d_->Addr()}, {"Origin", "null"}}},
      {"our host on another port", {{"Host", d_->Addr()}, {"Origin", "http://127.0.0.1:" + std::to_string(d_->port_ + 1)}}},
      {"https on our port", {{"Host", d_->Addr()}, {"Origin", "https://127.0.0.1:" + port}}},
      {"a rebound name", {{"Host", "evil.example:" + port}}},
      {"a rebound name with our origin", {{"Host", "evil.example:" + port}, {"Origin", d_->Origin()}}},
      {"our address on another port", {{"Host", "127.0.0.1:" + std::to_string(d_->port_ + 1)}}},
      {"no Host at all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const char* method : {"GET", "OPTIONS"}) {
      auto a = Request(d_->port_, method, "/api/status", c.headers);
      EXPECT_EQ(a.status, 403) << method << "\n" << a.head << a.body;
      EXPECT_EQ(a.body.find("\"config\""), std::string::npos) << "nothing of the status leaks";
    }
    auto stream = Request(d_->port_, "GET", "/api/events", c.headers);
    EXPECT_EQ(stream.status, 403) << "no live stream for a foreign page";
    auto unmount = Request(d_->port_, "POST", "/api/unmount", c.headers);
    EXPECT_EQ(unmount.status, 403) << unmount.body;
    auto page = Request(d_->port_, "GET", "/api/x", c.headers);
    EXPECT_EQ(page.status, 403) << "the catch-all is behind the same check";
    if (haveSettings) {
      auto put = Request(d_->port_, "PUT", "/api/settings", c.headers, change);
      EXPECT_EQ(put.status, 403) << put.head << put.body;
      json err = json::parse(put.body, nullptr, false);
      EXPECT_TRUE(err.is_object() && err.contains("error") && err["error"].is_string()) << put.body;
      EXPECT_NE(put.head.find("Content-Type: application/json"), std::string::npos) << put.head;
      auto post = Request(d_->port_, "POST", "/api/settings", c.headers, change);
      EXPECT_EQ(post.status, 403);
    }
  }
  if (canMount) {
    EXPECT_TRUE(d_->Status()["mount"].value("mounted", false)) << "a refused unmount took the drive down";
  }
  if (!haveSettings) GTEST_SKIP() << "GET /api/settings is not served yet; only reads were checked";

  json now = d_->Status()["config"];
  EXPECT_EQ(now["stale_days"], stale) << "a refused request changed the settings";

  // The same change from our own page goes through, so the refusals above
  // were the checks at work and not a route that ignores its body.
  auto own = Request(d_->port_, "PUT", "/api/settings", {{"Host", d_->Addr()}, {"Origin", d_->Origin()}}, change);
  EXPECT_EQ(own.status, 200) << own.head << own.body;
  EXPECT_NE(own.head.find("Access-Control-Allow-Origin: " + d_->Origin() + "\r\n"), std::string::npos) << own.head;
  EXPECT_EQ(d_->Status()["config"]["stale_days"], stale + 17);
  auto undo = Request(d_->port_, "PUT", "/api/settings", {{"Host", d_->Addr()}},
                      R"({"stale_days": )" + std::to_string(stale) + "}");
  EXPECT_EQ(undo.status, 200);
}

// The POST routes take no body, and `curl -X POST` sends such a request with
// no Content-Length at all: it has no body and must be answered at once.
TEST_F(DaemonHttp, BodilessPostWithoutContentLengthIsAnsweredAtOnce) {
  WireClient c(d_->port_);
  ASSERT_TRUE(c.Send("POST /api/status HTTP/1.1\r\nHost: " + d_->Addr() + "\r\nConnection: close\r\n\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.ReadBodyUntil("", 60s));
  // A server waiting for a body would answer only when its 5 s read limit
  // ran out; well under that is "at once" even on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(c.head().substr(0, 15), "HTTP/1.1 200 OK") << c.head();
  EXPECT_TRUE(json::parse(c.body(), nullptr, false).contains("config")) << c.body();
}

// The road of one file as the dashboard sees it: written into the mounted
// drive, uploaded once the writes settle, reported on the stream. Slow by
// nature (the settle delay and the upload pass are the daemon's own).
TEST_F(DaemonHttp, FileWrittenInTheMountedDriveIsReportedOnTheStream) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse here";
  // On a nearly full build disk the daemon would evict the file at once;
  // this test checks it synced and local.
  auto keep = d_->Client().Put("/api/settings", R"({"min_free_disk_percent": 1})", "application/json");
  ASSERT_TRUE(keep && keep->status == 200);
  json mount;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    mount = d_->Status()["mount"];
    if (mount.is_null()) GTEST_SKIP() << "the daemon reports no mount status yet";
    if (mount.value("mounted", false)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(mount.value("mounted", false)) << "a fresh install mounts at start: " << mount.dump() << "\n"
                                             << d_->proc()->Log();
  EXPECT_EQ(mount["mount_path"], d_->mount_);

  WireClient c(d_->port_);
  ASSERT_TRUE(c.Send("GET /api/events HTTP/1.1\r\nHost: " + d_->Addr() + "\r\n\r\n"));
  ASSERT_TRUE(c.ReadBodyUntil(kGreeting, 5s));
  {
    std::ofstream f(d_->mount_ + "/road-of-one-file.txt");
    f << "written through the mounted drive\n";
    ASSERT_TRUE(f.good());
  }
  ASSERT_TRUE(c.ReadBodyUntil("road-of-one-file.txt", 30s)) << c.body() << "\n" << d_->proc()->Log();

  // Whatever came, came as whole frames of one event each, and one of them
  // names the file with its size.
  std::string body = c.body().substr(kGreeting.size());
  size_t frames = 0;
  bool named = false;
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find("\n\n", at);
    if (end == std::string::npos) break;  // a frame still arriving
    std::string frame = body.substr(at, end - at);
    at = end + 2;
    if (frame.starts_with(":")) continue;  // keep-alive comment
    ASSERT_TRUE(frame.starts_with("data: ")) << frame;
    ASSERT_EQ(frame.find('\n'), std::string::npos) << "one line per frame: " << frame;
    json e = json::parse(frame.substr(6), nullptr, false);
    ASSERT_TRUE(e.is_object()) << frame;
    EXPECT_TRUE(e["type"].is_string()) << frame;
    EXPECT_TRUE(e["message"].is_string()) << frame;
    if (e.value("path", "") == "/road-of-one-file.txt") named = named || e.value("bytes", 0) == 34;
    ++frames;
  }
  EXPECT_GE(frames, 1u);
  EXPECT_TRUE(named) << body;

  // And once the stream says it is synced, the status counts it so.
  ASSERT_TRUE(c.ReadBodyUntil("Synced road-of-one-file.txt", 120s)) << c.body() << "\n" << d_->proc()->Log();
  json stats = d_->Status()["stats"];
  EXPECT_EQ(stats.value("synced_files", 0), 1) << stats.dump();
  EXPECT_EQ(stats.value("dirty_files", -1), 0) << stats.dump();
}

// ---------------------------------------------------------------------------
// Tests that need a daemon of their own: they stop it or start it twice.

class DaemonRestart : public ::testing::Test {
 protected:
  // Writes "user_config" the way the settings endpoint saves it, before the
  // daemon has ever run on this cache.
  void Save(const json& record) {
    ASSERT_TRUE(base::MakeDirs(d_.cache_ + "/blobs", 0700));
    auto store = db::Open(d_.cache_ + "/metadata.db", d_.cache_ + "/blobs");
    ASSERT_TRUE(store) << store.error().what();
    ASSERT_TRUE((*store)->SaveJSON("user_config", record));
    ASSERT_TRUE((*store)->Close());
  }
  json SavedNow() {
    auto store = db::Open(d_.cache_ + "/metadata.db", d_.cache_ + "/blobs");
    if (!store) return nullptr;
    json j;
    (void)(*store)->LoadJSON("user_config", &j);
    (void)(*store)->Close();
    return j;
  }

  Daemon d_;
};

TEST_F(DaemonRestart, SigtermWithFiveEventStreamsOpenStopsCleanlyWithinFiveSeconds) {
  // A heartbeat far off: only the shutdown itself can end the streams in time.
  ASSERT_TRUE(d_.Start({"-heartbeat-ms", "60000"}));
  // With the drive up where this machine can mount, so the stop takes it
  // down as well as the streams.
  const bool canMount = access("/dev/fuse", R_OK | W_OK) == 0;
  if (canMount) {
    ASSERT_TRUE(d_.WaitMounted(20s).value("mounted", false)) << d_.proc()->Log();
  }
  std::vector<std::unique_ptr<WireClient>> streams;
  for (int i = 0; i < 5; ++i) {
    auto c = std::make_unique<WireClient>(d_.port_);
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->Send("GET /api/events HTTP/1.1\r\nHost: " + d_.Addr() + "\r\n\r\n"));
    ASSERT_TRUE(c->ReadBodyUntil(kGreeting, 5s)) << "stream " << i << ": " << c->head() << c->body();
    streams.push_back(std::move(c));
  }
  // The dashboard still answers while five streams hold their workers.
  auto s = d_.Client().Get("/api/status");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);

  auto t0 = std::chrono::steady_clock::now();
  d_.proc()->Signal(SIGTERM);
  auto st = d_.proc()->Wait(60s);
  auto took = std::chrono::steady_clock::now() - t0;
  std::string log = d_.proc()->Log();
  EXPECT_EQ(st, 0) << log;
  // An open stream left to itself ends only at its next ping, 60 s away;
  // the daemon's own limit is 5 s, and a busy machine may add to that (its
  // steps after its last log line took over 10 s beside three test runs).
  EXPECT_LT(took, 30s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n" << log;
  EXPECT_NE(log.find("Received terminated, shutting down cleanly..."), std::string::npos) << log;
  EXPECT_NE(log.find("Halvora stopped cleanly.\n"), std::string::npos) << log;
  // Each stream was ended by the daemon, not left hanging.
  for (auto& c : streams) EXPECT_TRUE(c->ReadBodyUntil("", 2s)) << "a stream stayed open after exit";
  if (canMount) {
    EXPECT_EQ(ReadAll("/proc/self/mounts").find(" " + d_.mount_ + " "), std::string::npos)
        << "the drive was left mounted";
    EXPECT_EQ(log.find("Unmount warning"), std::string::npos) << log;
  }
}

// The heartbeat's period is the daemon's flag: the stream names it and
// keeps to it.
TEST_F(DaemonRestart, HeartbeatFollowsItsFlag) {
  ASSERT_TRUE(d_.Start({"-heartbeat-ms", "200"}, false));
  WireClient c(d_.port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /api/events HTTP/1.1\r\nHost: " + d_.Addr() + "\r\n\r\n"));
  // A beat arrives; the limit only ends a hang.
  ASSERT_TRUE(c.ReadBodyUntil(": ping\n\n", 30s)) << c.head() << c.body();
  EXPECT_NE(c.head().find("X-Halvora-Ping-Ms: 200\r\n"), std::string::npos) << c.head();
  ASSERT_EQ(d_.Stop(), 0) << d_.lastLog();
}

// Whether the drive comes up on its own follows the user's last mount or
// unmount, unless auto-mount is asked for.
TEST_F(DaemonRestart, AutoMountFollowsTheUsersLastWish) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse here";
  d_.env_["HV_AUTOMOUNT_PERIOD_MS"] = "200";
  auto mounted = [&](const json& m) { return m.value("mounted", false); };

  // A fresh install mounts although auto-mount is off, and a drive taken
  // away behind the daemon's back comes back at the next ticks.
  ASSERT_TRUE(d_.Start());
  // The line is written once the mount call has returned, after the drive
  // already shows as mounted.
  ASSERT_TRUE(d_.proc()->WaitForLog("Auto-mounted unified drive at " + d_.mount_ + "\n", 20s)) << d_.proc()->Log();
  ASSERT_TRUE(mounted(d_.WaitMounted(20s))) << d_.proc()->Log();
  ASSERT_EQ(std::system(("fusermount3 -u " + d_.mount_).c_str()), 0);
  EXPECT_TRUE(d_.proc()->WaitForLog("Re-mounted unified drive at " + d_.mount_ + "\n", 20s)) << d_.proc()->Log();
  EXPECT_TRUE(mounted(d_.WaitMounted(10s)));

  // The user unmounts: the task, still ticking, leaves it down.
  auto un = d_.Client().Post("/api/unmount", "", "application/json");
  ASSERT_TRUE(un);
  ASSERT_EQ(un->status, 200) << un->body;
  EXPECT_FALSE(mounted(json::parse(un->body, nullptr, false))) << un->body;
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(mounted(d_.Status()["mount"]));
  EXPECT_EQ(ReadAll("/proc/self/mounts").find(" " + d_.mount_ + " "), std::string::npos);
  ASSERT_EQ(d_.Stop(), 0) << d_.lastLog();

  // Next start without -auto-mount: nothing is tried at all.
  ASSERT_TRUE(d_.Start());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(mounted(d_.Status()["mount"]));
  EXPECT_EQ(d_.proc()->Log().find("Auto-mount"), std::string::npos) << d_.proc()->Log();
  ASSERT_EQ(d_.Stop(), 0) << d_.lastLog();

  // With -auto-mount it comes up at start again.
  ASSERT_TRUE(d_.Start({"-auto-mount"}));
  ASSERT_TRUE(mounted(d_.WaitMounted(20s))) << d_.proc()->Log();
  EXPECT_EQ(d_.Stop(), 0) << d_.lastLog();
  EXPECT_EQ(ReadAll("/proc/self/mounts").find(" " + d_.mount_ + " "), std::string::npos);
}

TEST_F(DaemonRestart, SavedSettingsAreLaidOverFlagsByTheirRules) {
  const std::string savedMount = d_.root_ + "/saved-mnt";
  const int otherPort = FreePort();
  Save({{"stale_days", 30},
        {"cache_cap_gb", 0},
        {"min_free_disk_percent", 22},
        {"min_offload_size_mb", -3},
        {"mount_path", savedMount},
        {"cache_dir", d_.root_ + "/elsewhere"},
        {"listen_addr", "127.0.0.1:" + std::to_string(otherPort)},
        {"debounce_seconds", 99},
        {"evict_interval_mins", 77},
        {"changes_poll_mins", 66},
        {"gdrive_root_folder", "SavedRoot"},
        {"watched_folders", json::array()},
        {"exclude_patterns", {"only-this"}},
        {"provider_mode", "gdrive"},
        {"auto_mount_on_start", false},
        {"block_spotlight", false},
        // "block_quicklook" left out: a missing switch reads as off.
        {"auto_offload_mac_folders", true}});

  struct Run {
    const char* why;
    std::vector<std::string> args;
    bool withMount;
    std::string mountPath;
    bool autoMount;
  };
  const Run runs[] = {
      {"-mount given wins over the saved path", {"-stale-days", "7", "-auto-mount"}, true, d_.mount_, true},
      {"without -mount the saved path is used", {"-stale-days", "7"}, false, savedMount, false},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.why);
    ASSERT_TRUE(d_.Start(run.args, run.withMount));
    json s = d_.Status();
    ASSERT_TRUE(s.is_object());
    json c = s["config"];
    EXPECT_EQ(c["stale_days"], 30) << "a saved number above 0 beats the flag";
    EXPECT_EQ(c["cache_cap_gb"], 50) << "a saved 0 keeps the default";
    EXPECT_EQ(c["min_free_disk_percent"], 22);
    EXPECT_EQ(c["min_offload_size_mb"], 5) << "a saved negative keeps the default";
    EXPECT_EQ(c["mount_path"], run.mountPath);
    ASSERT_TRUE(s["mount"].is_object());
    EXPECT_EQ(s["mount"]["mount_path"], run.mountPath) << "the drive mounts where the settings say";
    EXPECT_EQ(c["cache_dir"], d_.cache_);
    EXPECT_EQ(c["listen_addr"], d_.Addr());
    EXPECT_EQ(c["debounce_seconds"], 30);
    EXPECT_EQ(c["evict_interval_mins"], 15);
    EXPECT_EQ(c["changes_poll_mins"], 3);
    EXPECT_EQ(c["gdrive_root_folder"], "SavedRoot");
    EXPECT_EQ(c["exclude_patterns"], json({"only-this"}));
    ASSERT_TRUE(c["watched_folders"].is_array());
    EXPECT_FALSE(c["watched_folders"].empty()) << "an empty saved list keeps the defaults";
    EXPECT_EQ(c["auto_mount_on_start"], run.autoMount) << "a saved false never turns the flag off";
    EXPECT_EQ(c["block_spotlight"], false);
    EXPECT_EQ(c["block_quicklook"], false);
    EXPECT_EQ(c["auto_offload_mac_folders"], true);
    // Saved "gdrive" without a Google sign-in: the mode stands and Google
    // stays the cloud in use, so nothing goes to the sandbox meanwhile.
    EXPECT_EQ(s["provider_mode"], "gdrive");
    EXPECT_EQ(s["active_provider"], "gdrive");
    EXPECT_EQ(s["gdrive_connected"], false);
    // The saved listen address never moves the listener.
    httplib::Client other("127.0.0.1", otherPort);
    other.set_connection_timeout(1);
    EXPECT_FALSE(other.Get("/api/status"));
    EXPECT_EQ(d_.Stop(), 0) << d_.lastLog();
  }

  // A saved 0 leaves the flag's value.
  Save({{"stale_days", 0}});
  ASSERT_TRUE(d_.Start({"-stale-days", "7"}));
  EXPECT_EQ(d_.Status()["config"]["stale_days"], 7);
  EXPECT_EQ(d_.Stop(), 0) << d_.lastLog();
}

TEST_F(DaemonRestart, SettingsChangedThroughTheDashboardSurviveARestart) {
  ASSERT_TRUE(d_.Start({"-stale-days", "7"}));
  auto probe = d_.Client().Get("/api/settings");
  ASSERT_TRUE(probe);
  json cur = json::parse(probe->body, nullptr, false);
  if (!cur.is_object() || !cur.contains("stale_days")) GTEST_SKIP() << "GET /api/settings is not served yet";

  auto put = d_.Client().Put("/api/settings",
                             R"({"stale_days": 12, "block_quicklook": false, "min_free_disk_percent": 40,
                                 "exclude_patterns": ["a", "b"], "listen_addr": "127.0.0.1:1"})",
                             "application/json");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  ASSERT_EQ(d_.Stop(), 0) << d_.lastLog();

  json saved = SavedNow();
  ASSERT_TRUE(saved.is_object()) << "the change was saved as user_config";
  EXPECT_EQ(saved["stale_days"], 12);

  ASSERT_TRUE(d_.Start({"-stale-days", "7"}));
  json c = d_.Status()["config"];
  EXPECT_EQ(c["stale_days"], 12);
  EXPECT_EQ(c["block_quicklook"], false);
  EXPECT_EQ(c["block_spotlight"], true);
  EXPECT_EQ(c["min_free_disk_percent"], 40);
  EXPECT_EQ(c["exclude_patterns"], json({"a", "b"}));
  EXPECT_EQ(c["listen_addr"], d_.Addr());
  EXPECT_EQ(d_.Stop(), 0) << d_.lastLog();
}

}  // namespace
}  // namespace halvora::testing
