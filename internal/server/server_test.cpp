// The dashboard server over real loopback HTTP, with fake pieces behind it:
// what reaches a handler and what is refused, the web app fallback, the
// status object, the event stream's bytes and the shutdown with streams open.
#include "server/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <brotli/decode.h>
#include <zlib.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/files.h"
#include "gdrive/same_disk.h"
#include "server/http/event_stream.h"
#include "server/testing/fake_provider.h"
#include "server/testing/raw_client.h"

namespace halvora::server {
namespace {

using namespace std::chrono_literals;

// How long a client waits for an answer it is owed: only to end a hang.
constexpr auto kReply = 60s;
using testing::FakeProvider;
using testing::RawClient;

// The page every unmatched path falls back to; at this size it is sent uncompressed even when gzip
// is offered.
constexpr std::string_view kIndex = "<!doctype html><title>fixture</title>";
// A script large enough to be worth compressing.
const std::string kBigScript = [] {
  // Two thousand lines of "console.log(N);\n" come to 36890 bytes of highly repetitive text, so
  // gzip shrinks it far below the quarter the compression test demands (9222 bytes).
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "console.log(" + std::to_string(i) + ");\n";
  return s;
}();
// Replaces the embedded web app through Options::webFiles, so the tests know every body and type
// exactly. Paths carry no leading slash: "/assets/app-1a2b.js" is served from the
// "assets/app-1a2b.js" entry.
const EmbeddedFile kFixtureFiles[] = {
    {"index.html", "text/html; charset=utf-8", kIndex},
    {"assets/app-1a2b.js", "text/javascript; charset=utf-8", "console.log('app')"},
    {"assets/app-1a2b.css", "text/css; charset=utf-8", "body{color:red}"},
    {"assets/big-3c4d.js", "text/javascript; charset=utf-8", kBigScript},
};

// Inflates a gzip body in one call and returns a marker string on failure, so a mismatch shows up
// in EXPECT_EQ's output instead of ending the test.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect the gzip wrapper, not a raw or zlib stream.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<no inflate>";
  // The output buffer is fixed at forty times the input plus 1 KiB. Because inflate runs once with
  // Z_FINISH, output that does not fit leaves rc short of Z_STREAM_END and gives "<not gzip>".
  std::string out(in.size() * 40 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Each test adjusts cfg_, sources_ and opts_ before Start. MakeDeps copies them when the server is
// built, so later changes to cfg_ only reach servers made afterwards.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 binds a free port for each test. The cache directory does not exist, so nothing is
    // read from it unless a test points it somewhere real.
    cfg_ = config::DefaultConfig();
    cfg_.ListenAddr = "127.0.0.1:0";
    cfg_.MountPath = "/tmp/halvora-test-drive";
    cfg_.CacheDir = "/nonexistent/halvora-test-cache";
    sim_ = std::make_shared<FakeProvider>("simulated");
    // Free 60 of 100 is what the status test reads back as quota.free_bytes while the simulated
    // provider is active.
    sim_->SetQuota({.LimitBytes = 100, .UsedBytes = 40, .FreeBytes = 60, .Provider = "simulated"});
    google_ = std::make_shared<FakeProvider>("gdrive", false);
    google_->SetQuota({.LimitBytes = 1000, .UsedBytes = 1, .FreeBytes = 999, .Provider = "gdrive"});
    bus_ = std::make_shared<events::Bus>();
    // A short heartbeat so the ping test sees a ping frame without waiting the default ten
    // seconds. Tests about leaving and shutdown raise it again.
    opts_.eventPing = 50ms;
    opts_.webFiles = kFixtureFiles;
  }

  // Stop returns early without a server, so tests that already shut down or never started still
  // tear down.
  void TearDown() override { Stop(); }

  Server::Deps MakeDeps() {
    Server::Deps d;
    // A fresh config::Live on every call, with live_ left pointing at the newest one. Tests that
    // change the configuration of the running server go through live_->Update.
    live_ = std::make_shared<config::Live>(cfg_);
    d.cfg = live_;
    d.bus = bus_;
    d.gdriveClient = google_;
    d.simProvider = sim_;
    d.status = sources_;
    return d;
  }

  void Start() {
    srv_ = std::make_unique<Server>(MakeDeps(), opts_);
    // Binding before the serving thread starts makes Port valid at once. A failed ASSERT here only
    // leaves Start, so TearDown still runs.
    ASSERT_TRUE(srv_->Bind());
    port_ = srv_->Port();
    // Serve blocks until Shutdown. Its status is kept in served_ so the shutdown test can check
    // for ErrServerClosed after joining.
    serving_ = std::thread([this] { served_ = srv_->Serve(); });
  }

  void Stop() {
    if (!srv_) return;
    (void)srv_->Shutdown(base::Context::Background().WithTimeout(5s));
    if (serving_.joinable()) serving_.join();
    srv_.reset();
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    // Five seconds suffices for ordinary answers; tests that wait on long work raise it.
    c.set_read_timeout(5, 0);
    return c;
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Opens /api/events and waits for the greeting.
  std::unique_ptr<RawClient> OpenStream() {
    // The greeting frame proves the stream is established. The bus subscription may still lag
    // behind it, so tests that count subscribers also poll with WaitFor.
    auto c = std::make_unique<RawClient>(port_);
    EXPECT_TRUE(c->ok());
    c->Send("GET /api/events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    EXPECT_TRUE(c->ReadUntil(kGreetingFrame, kReply)) << c->received();
    return c;
  }

  template <class Pred>
  static bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 120s) {
    // Polls every 5 ms. The predicate is checked before the deadline, so a condition that becomes
    // true just as time runs out still counts. The two-minute default only ends a hang.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  config::Config cfg_;
  std::shared_ptr<config::Live> live_;
  std::shared_ptr<FakeProvider> sim_, google_;
  std::shared_ptr<events::Bus> bus_;
  StatusSources sources_;
  Server::Options opts_;
  std::unique_ptr<Server> srv_;
  std::thread serving_;
  base::Status served_;
  int port_ = 0;
};

TEST_F(ServerTest, WebAppServesFilesAndIndexForEverythingElse) {
  Start();
  auto c = Client();
  struct Case {
    const char* method;
    const char* path;
    std::string_view body;
    const char* type;
  };
  const Case cases[] = {
      {"GET", "/", kIndex, "text/html; charset=utf-8"},
      {"GET", "/index.html", kIndex, "text/html; charset=utf-8"},
      {"GET", "/assets/app-1a2b.js", "console.log('app')", "text/javascript; charset=utf-8"},
      {"GET", "/assets/app-1a2b.css", "body{color:red}", "text/css; charset=utf-8"},
      // Mistyped API paths and the app's own routes load the page, never 404.
      {"GET", "/api/nonexistent", kIndex, "text/html; charset=utf-8"},
      {"GET", "/api/status/extra", kIndex, "text/html; charset=utf-8"},
      {"POST", "/api/x", kIndex, "text/html; charset=utf-8"},
      {"GET", "/assets/", kIndex, "text/html; charset=utf-8"},
      {"GET", "/setup?tab=setup", kIndex, "text/html; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    // POST goes to unknown API paths too, showing that the web app fallback does not depend on the
    // method.
    auto r = std::string(tc.method) == "POST" ? c.Post(tc.path, "{}", "application/json") : c.Get(tc.path);
    ASSERT_TRUE(r) << tc.path;
    EXPECT_EQ(r->status, 200) << tc.path;
    EXPECT_EQ(r->body, tc.body) << tc.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), tc.type) << tc.path;
  }

  // HTTP ranges are inclusive: bytes 0 through 6 are the seven characters "console", answered 206.
  auto ranged = c.Get("/assets/app-1a2b.js", {{"Range", "bytes=0-6"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "console");
}

// The assets are compressed once and kept by the browser; the index page is
// checked again on each load, and a reload that has everything moves no body.
TEST_F(ServerTest, WebAppAnswersAreCompressedOnceAndRevalidated) {
  Start();
  auto c = Client();
  // Turns off the client's own decoding so the raw encoded bytes and the Content-Encoding header
  // can be checked.
  c.set_decompress(false);

  // With br on offer it is chosen over gzip.
  auto br = c.Get("/assets/big-3c4d.js", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(br);
  EXPECT_EQ(br->status, 200);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  // One byte larger than the expected text, so an overlong result would show.
  // BrotliDecoderDecompress writes the true output length back into unpackedSize.
  std::string unpacked(kBigScript.size() + 1, '\0');
  size_t unpackedSize = unpacked.size();
  EXPECT_EQ(BrotliDecoderDecompress(br->body.size(), reinterpret_cast<const uint8_t*>(br->body.data()),
                                    &unpackedSize, reinterpret_cast<uint8_t*>(unpacked.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  unpacked.resize(unpackedSize);
  EXPECT_EQ(unpacked, kBigScript) << "compressed exactly once";

  auto big = c.Get("/assets/big-3c4d.js", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->get_header_value("Content-Encoding"), "gzip");
  // For the fixture script this means fewer than 9222 bytes (36890 / 4).
  EXPECT_LT(big->body.size(), kBigScript.size() / 4);
  EXPECT_EQ(Gunzip(big->body), kBigScript) << "compressed exactly once";
  EXPECT_EQ(big->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  const std::string tag = big->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());

  // A repeat returns the same compressed bytes and the same tag, so each encoding is produced once
  // and reused.
  auto again = c.Get("/assets/big-3c4d.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, big->body);
  EXPECT_EQ(again->get_header_value("ETag"), tag);

  // No Accept-Encoding header means the identity body, with no Content-Encoding header at all.
  auto plain = c.Get("/assets/big-3c4d.js");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(plain->body, kBigScript);

  // q=0 is an explicit refusal of gzip, so the plain text comes back.
  auto refused = c.Get("/assets/big-3c4d.js", {{"Accept-Encoding", "gzip;q=0"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, kBigScript);

  // The tag matches regardless of the encoding requested, so the answer is 304 with an empty body.
  auto cached = c.Get("/assets/big-3c4d.js", {{"If-None-Match", tag}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);
  EXPECT_EQ(cached->body, "");

  auto index = c.Get("/", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Cache-Control"), "no-cache");
  // Unlike the hashed assets, the index carries no-cache, which makes the browser revalidate it on
  // every load.
  EXPECT_EQ(index->body, kIndex) << "too small to gain from gzip";
  auto reload = c.Get("/", {{"If-None-Match", index->get_header_value("ETag")}});
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 304);
  EXPECT_EQ(reload->body, "");
  // Another file's tag does not match.
  auto other = c.Get("/", {{"If-None-Match", tag}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

// "/api/files/../status" collapses to "/api/status" with its query kept. Doubled slashes are
// squeezed to one. Both answers are 301 to the canonical form.
TEST_F(ServerTest, NonCanonicalPathsRedirect) {
  Start();
  auto c = Client();
  auto r = c.Get("/api/files/../status?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->get_header_value("Location"), "/api/status?x=1");
  auto r2 = c.Get("//api//status");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 301);
  EXPECT_EQ(r2->get_header_value("Location"), "/api/status");
}

TEST_F(ServerTest, OptionsAnswers204ForOurOrigins) {
  Start();
  auto c = Client();
  // The empty entry sends no Origin header at all. In that case the echoed Allow-Origin is empty
  // as well, so the final check covers absent and present origins with one comparison.
  const std::string own[] = {"", "http://" + Host(), "http://localhost:" + std::to_string(port_)};
  for (const char* path : {"/api/status", "/api/nonexistent", "/"}) {
    for (const auto& origin : own) {
      httplib::Headers h;
      if (!origin.empty()) h.emplace("Origin", origin);
      auto r = c.Options(path, h);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 204) << path << " " << origin;
      EXPECT_EQ(r->body, "");
      // The allowed methods and headers are fixed, whether the path is an API route, an unknown
      // API path or the page.
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
      // Our own origin is echoed; nothing ever answers "*".
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), origin);
    }
  }
}

TEST_F(ServerTest, ForeignOriginOrHostIsRefusedAndReachesNoHandler) {
  // Counts calls to the status sources. Zero after the loop means no refused request ever reached
  // the status handler.
  int statusCalls = 0;
  sources_.devFreedBytes = [&] {
    ++statusCalls;
    return int64_t{0};
  };
  Start();
  auto c = Client();
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    httplib::Headers headers;
    const char* error;
  };
  const std::string port = std::to_string(port_);
  const Case cases[] = {
      {"foreign origin GET", "GET", "/api/status", {{"Origin", "http://evil.test"}}, "origin not allowed"},
      {"foreign origin POST", "POST", "/api/status", {{"Origin", "https://attacker.example"}}, "origin not allowed"},
      {"foreign origin preflight", "OPTIONS", "/api/status", {{"Origin", "http://evil.test"}}, "origin not allowed"},
      {"other local port", "GET", "/api/events", {{"Origin", "http://127.0.0.1:1"}}, "origin not allowed"},
      {"opaque origin", "POST", "/api/status", {{"Origin", "null"}}, "origin not allowed"},
      {"image tag on another site",
       "GET",
       "/api/status",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}},
       "origin not allowed"},
      {"rebound name", "GET", "/api/status", {{"Host", "evil.test:" + port}}, "host not allowed"},
      {"wrong port", "GET", "/api/events", {{"Host", "127.0.0.1:1"}}, "host not allowed"},
      {"rebound page", "GET", "/", {{"Host", "evil.test"}}, "host not allowed"},
  };
  for (const auto& tc : cases) {
    std::string m = tc.method;
    httplib::Result r = m == "GET"    ? c.Get(tc.path, tc.headers)
                        : m == "POST" ? c.Post(tc.path, tc.headers, "{}", "application/json")
                                      : c.Options(tc.path, tc.headers);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 403) << tc.name;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << tc.name;
    EXPECT_EQ(r->body, std::string("{\"error\":\"") + tc.error + "\"}\n") << tc.name;
    // A refusal carries no Allow-Origin header, so a browser exposes nothing of the answer to the
    // foreign page.
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << tc.name;
  }
  EXPECT_EQ(statusCalls, 0);
  // No refused request to /api/events got as far as subscribing to the bus.
  EXPECT_EQ(bus_->SubscriberCount(), 0u);
}

TEST_F(ServerTest, StatusHasAllItsKeys) {
  sources_.stats = [] { return nlohmann::ordered_json{{"total_files", 3}}; };
  sources_.devFreedBytes = [] { return int64_t{1234}; };
  sources_.mount = [] { return nlohmann::ordered_json{{"mounted", true}, {"mount_path", "/tmp/halvora-test-drive"}}; };
  sources_.launchdInstalled = [] { return true; };
  sources_.gdriveNeedsReconnect = [] { return true; };
  sources_.gdrivePendingOps = [] { return int64_t{2}; };
  sources_.gdrivePending = [] {
    return nlohmann::ordered_json::array({{{"op", "DELETE"}, {"path", "/a.txt"}, {"attempts", 1}, {"last_error", "x"}}});
  };
  sources_.movesFreeNothing = [] { return std::string(gdrive::kMovesFreeNothing); };
  Start();
  auto c = Client();
  // Any method: POST is answered like GET.
  for (bool post : {false, true}) {
    auto r = post ? c.Post("/api/status", "", "application/json") : c.Get("/api/status");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(r->body.ends_with("}\n"));
    auto j = nlohmann::json::parse(r->body);
    std::set<std::string> keys;
    for (auto& [k, v] : j.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"stats", "dev_freed_bytes", "disk", "mount", "quota", "quota_error", "provider_name", "can_share",
                                           "provider_mode", "active_provider", "gdrive_has_creds", "gdrive_builtin",
                                           "gdrive_custom", "gdrive_connected", "gdrive_email",
                                           "gdrive_needs_reconnect", "gdrive_pending_ops", "gdrive_pending",
                                           "launchd_installed", "auto_moves_off", "config", "platform"}));
    EXPECT_EQ(j["stats"]["total_files"], 3);
    EXPECT_EQ(j["dev_freed_bytes"], 1234);
    EXPECT_TRUE(j["disk"].is_null());  // not wired: null, not an error
    EXPECT_EQ(j["mount"]["mounted"], true);
    EXPECT_EQ(j["active_provider"], "simulated");
    EXPECT_EQ(j["quota"]["free_bytes"], 60);
    EXPECT_EQ(j["quota_error"], "");
    EXPECT_EQ(j["provider_mode"], "simulated");
    EXPECT_EQ(j["gdrive_connected"], false);  // the Google client's own sign-in
    EXPECT_EQ(j["gdrive_needs_reconnect"], true);
    EXPECT_EQ(j["gdrive_pending_ops"], 2);
    EXPECT_EQ(j["gdrive_pending"][0]["path"], "/a.txt");
    EXPECT_EQ(j["gdrive_custom"], false);
    EXPECT_EQ(j["launchd_installed"], true);
    EXPECT_EQ(j["auto_moves_off"], gdrive::kMovesFreeNothing);
    EXPECT_EQ(j["config"]["mount_path"], "/tmp/halvora-test-drive");
  }
}

TEST_F(ServerTest, ActiveProviderAndQuota) {
  Start();
  struct Case {
    const char* mode;
    bool googleSignedIn;
    const char* wantActive;
  };
  const Case cases[] = {
      {"simulated", false, "simulated"},
      {"simulated", true, "simulated"},
      {"gdrive", false, "gdrive"},  // chosen but signed out: uploads wait, none goes to the sandbox
      {"gdrive", true, "gdrive"},
      {"GDrive", true, "simulated"},  // only the exact word
  };
  auto c = Client();
  for (const auto& tc : cases) {
    // Changes the provider mode in the running server's configuration, with no restart, before
    // each case.
    live_->Update([&](config::Config& cfg) { cfg.ProviderMode = tc.mode; });
    google_->SetSignedIn(tc.googleSignedIn);
    EXPECT_EQ(srv_->ActiveProvider()->Name(), tc.wantActive) << tc.mode << " " << tc.googleSignedIn;
    auto r = c.Get("/api/status");
    ASSERT_TRUE(r);
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["active_provider"], tc.wantActive);
    // A signed-out Google client gives no quota, so quota is null. The simulated provider is
    // signed in throughout this test, so it always reports one.
    if (google_->IsAuthenticated() || std::string(tc.wantActive) == "simulated") {
      EXPECT_EQ(j["quota"]["provider"], tc.wantActive);
    } else {
      EXPECT_TRUE(j["quota"].is_null()) << "no quota from a cloud that is not signed in";
    }
    EXPECT_EQ(j["gdrive_connected"], tc.googleSignedIn);
  }
  EXPECT_EQ(srv_->mountPath(), "/tmp/halvora-test-drive");
}

TEST_F(ServerTest, QuotaFailureAndSignedOutNeverFailStatus) {
  Start();
  auto c = Client();
  // A failing quota call leaves the answer 200, with null quota and the error's text in
  // quota_error.
  sim_->SetQuotaError("quota: network down");
  auto r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_TRUE(j["quota"].is_null());
  EXPECT_EQ(j["quota_error"], "quota: network down");

  // A provider that is not signed in is not asked at all.
  sim_->SetSignedIn(false);
  // The count taken before the request must be unchanged after it: the provider is not asked for a
  // quota while signed out.
  int before = sim_->quotaCalls();
  r = c.Get("/api/status");
  ASSERT_TRUE(r);
  j = nlohmann::json::parse(r->body);
  EXPECT_TRUE(j["quota"].is_null());
  EXPECT_EQ(j["quota_error"], "");
  EXPECT_EQ(sim_->quotaCalls(), before);
}

TEST_F(ServerTest, GdriveCustomFollowsTheSavedClientFile) {
  auto dir = base::MakeTempDir("halvora-server-test");
  ASSERT_TRUE(dir);
  // A real cache directory, so the credentials file can appear in it while the server runs.
  cfg_.CacheDir = *dir;
  Start();
  auto c = Client();
  auto custom = [&] { return nlohmann::json::parse(c.Get("/api/status")->body)["gdrive_custom"]; };
  EXPECT_EQ(custom(), false);
  // Written after Start, so gdrive_custom flipping to true shows the file is looked for on each
  // status request.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(*dir, "credentials.json"), "{}", 0600));
  EXPECT_EQ(custom(), true);
  (void)base::RemoveAll(*dir);
}

TEST_F(ServerTest, BindFailsWhenThePortIsTaken) {
  Start();
  // Two servers ask for the same address. Only Bind fails; construction does not. An address
  // without a port fails to bind too.
  cfg_.ListenAddr = Host();
  Server second(MakeDeps(), opts_);
  EXPECT_FALSE(second.Bind());
  cfg_.ListenAddr = "no-port-here";
  Server third(MakeDeps(), opts_);
  EXPECT_FALSE(third.Bind());
}

TEST_F(ServerTest, HandlerExceptionBecomesJSON500WithoutItsText) {
  // The exception's text must not reach the client, in the body or in any header.
  sources_.stats = []() -> nlohmann::ordered_json { throw std::runtime_error("secret detail"); };
  Start();
  auto c = Client();
  auto r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"internal error\"}\n");
  for (const auto& [k, v] : r->headers) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
}

TEST_F(ServerTest, EventStreamBytes) {
  Start();
  RawClient s(port_);
  ASSERT_TRUE(s.ok());
  // Compression is offered on purpose; the stream must ignore it.
  s.Send("GET /api/events HTTP/1.1\r\nHost: " + Host() + "\r\nAccept-Encoding: gzip, br\r\n\r\n");
  ASSERT_TRUE(s.ReadUntil("\r\n\r\n", kReply));
  const std::string head = s.received().substr(0, s.received().find("\r\n\r\n") + 4);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << "a compressed stream never flushes: " << head;

  // The greeting is the first chunk, byte for byte.
  ASSERT_TRUE(s.ReadUntil(kGreetingFrame, kReply));
  const std::string greeting = "data: {\"type\":\"connected\",\"message\":\"Live stream connected\"}\n\n";
  // A chunk starts with its size in hex and CRLF, then the payload and CRLF. The first chunk after
  // the head must be the greeting exactly.
  char size[8];
  std::snprintf(size, sizeof size, "%zx", greeting.size());
  // Pings on the shortened ticker may follow it before this reads.
  const std::string first = size + ("\r\n" + greeting + "\r\n");
  EXPECT_EQ(s.received().substr(head.size(), first.size()), first);

  // Publishing before the subscription exists would lose the event, so the test waits until
  // exactly one subscriber is present.
  ASSERT_TRUE(WaitFor([&] { return bus_->SubscriberCount() == 1; }));
  events::Event e;
  e.Type = "upload";
  e.Path = "/docs/<a>.txt";
  e.Message = "Uploaded";
  e.Progress = 100;
  e.Timestamp = 1700000000;
  bus_->Publish(e);
  const std::string frame =
      "data: {\"type\":\"upload\",\"path\":\"/docs/\\u003ca\\u003e.txt\",\"message\":\"Uploaded\","
      "\"progress\":100,\"timestamp\":1700000000}\n\n";
  EXPECT_EQ(EventFrame(e), frame);
  ASSERT_TRUE(s.ReadUntil(frame, kReply)) << s.received();

  // A quiet stream gets pings on the (shortened) ticker.
  ASSERT_TRUE(s.ReadUntil(std::string(kPingFrame) + "\r\n", kReply)) << s.received();

  // A client that leaves loses its subscription at the next write.
  s.Close();
  // The count drops to zero once the server notices the closed socket.
  EXPECT_TRUE(WaitFor([&] { return bus_->SubscriberCount() == 0; }));
}

TEST_F(ServerTest, EachStreamHasItsOwnQueue) {
  Start();
  auto a = OpenStream();
  auto b = OpenStream();
  // Both subscribers must exist before publishing, or one stream could miss the event.
  ASSERT_TRUE(WaitFor([&] { return bus_->SubscriberCount() == 2; }));
  events::Event e;
  e.Type = "sync";
  e.Message = "both";
  bus_->Publish(e);
  EXPECT_TRUE(a->ReadUntil("\"message\":\"both\"", kReply));
  EXPECT_TRUE(b->ReadUntil("\"message\":\"both\"", kReply));
}

TEST_F(ServerTest, EventStreamNeedsChunkedTransfer) {
  Start();
  RawClient s(port_);
  // HTTP/1.0 has no chunked transfer, so the stream cannot be opened. The answer is a 500 with a
  // JSON error, and no subscription is left behind.
  s.Send("GET /api/events HTTP/1.0\r\nHost: " + Host() + "\r\n\r\n");
  ASSERT_TRUE(s.ReadToEnd(kReply));
  EXPECT_NE(s.received().find(" 500 "), std::string::npos) << s.received();
  EXPECT_NE(s.received().find("{\"error\":\"streaming unsupported\"}"), std::string::npos);
  EXPECT_EQ(bus_->SubscriberCount(), 0u);
}

TEST_F(ServerTest, OpenStreamsDoNotStarveOtherRequests) {
  Start();
  std::vector<std::unique_ptr<RawClient>> streams;
  // Twenty-four open streams, more than a small shared pool could hold, before an ordinary request
  // is tried.
  for (int i = 0; i < 24; ++i) streams.push_back(OpenStream());
  // A starved request would wait for as long as the streams stay open,
  // which is the whole test: the client's limit only ends a hang.
  auto c = Client();
  c.set_read_timeout(120s);
  auto r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A page that closes frees its stream place when it leaves, not when the
// next ping would have found the connection dead: a reloaded dashboard
// must not find every place still held by its own earlier tabs.
TEST_F(ServerTest, AStreamWhoseClientLeftFreesItsPlaceAtOnce) {
  // With a 60 s heartbeat, no ping is written during the test, so only the closed connection
  // itself can free a place.
  opts_.eventPing = 60s;  // no write within the wait below could notice the leaving
  opts_.lanes.streams = 3;
  Start();
  // The status line of a fresh /api/events request.
  auto answer = [&] {
    auto c = std::make_unique<RawClient>(port_);
    c->Send("GET /api/events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    c->ReadUntil("\r\n\r\n", kReply);
    // Only the first 12 characters are returned, e.g. "HTTP/1.1 503", along with the client.
    // Refused clients are dropped by the caller.
    return std::pair{c->received().substr(0, 12), std::move(c)};
  };
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(OpenStream());
  // Three places, all held, so a fourth stream is refused with 503.
  ASSERT_EQ(answer().first, "HTTP/1.1 503") << "the cap is reached";

  streams[0]->Close();
  streams[1]->Close();
  std::vector<std::unique_ptr<RawClient>> admitted;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Each try opens a new connection. The 200 answers are kept open so they hold their
        // places, until two have been admitted.
        auto [status, c] = answer();
        if (status == "HTTP/1.1 200") admitted.push_back(std::move(c));
        return admitted.size() == 2;
      },
      kReply))
      << "places freed: " << admitted.size();
  EXPECT_EQ(answer().first, "HTTP/1.1 503") << "exactly the two places came back";
  // One of the original streams plus the two admitted makes three subscribers. The two closed
  // streams hold none.
  EXPECT_EQ(bus_->SubscriberCount(), 3u) << "the leavers' subscriptions went with them";
  for (auto& c : admitted) EXPECT_TRUE(c->ReadUntil(kGreetingFrame, kReply)) << c->received();
}

TEST_F(ServerTest, ShutdownWithinFiveSecondsWithFiveStreamsOpen) {
  // With a 20 s heartbeat, no ping wakes the streams during the five-second limit; only Shutdown
  // can end them.
  opts_.eventPing = 20s;  // the real period: nothing but shutdown wakes them
  Start();
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 5; ++i) streams.push_back(OpenStream());
  ASSERT_TRUE(WaitFor([&] { return bus_->SubscriberCount() == 5; }));
  // An idle kept-alive connection must not hold the exit either.
  auto idle = Client();
  // A kept-alive connection left idle after its answer must not delay the exit either.
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/api/status"));

  auto t0 = std::chrono::steady_clock::now();
  auto st = srv_->Shutdown(base::Context::Background().WithTimeout(5s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(took, 5s);
  serving_.join();
  ASSERT_FALSE(served_);
  // Serve ending after Shutdown is reported as ErrServerClosed, not as a failure.
  EXPECT_TRUE(served_.error().Is(ErrServerClosed));
  // Every stream was ended cleanly and let go of its subscription.
  for (auto& s : streams) {
    EXPECT_TRUE(s->ReadToEnd(kReply));
    // Every stream ends with the zero-length chunk that closes a chunked body, so each one was
    // ended cleanly.
    EXPECT_TRUE(s->received().ends_with("0\r\n\r\n")) << s->received();
  }
  EXPECT_EQ(bus_->SubscriberCount(), 0u);
}

TEST_F(ServerTest, ShutdownBeforeServe) {
  srv_ = std::make_unique<Server>(MakeDeps(), opts_);
  ASSERT_TRUE(srv_->Bind());
  // Shutdown succeeds before Serve has started. The later Serve then returns ErrServerClosed at
  // once instead of serving.
  EXPECT_TRUE(srv_->Shutdown(base::Context::Background().WithTimeout(1s)));
  auto st = srv_->Serve();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrServerClosed));
}

TEST(EmbeddedWebApp, HasIndexScriptAndStylesheet) {
  bool index = false, script = false, style = false;
  // Checks the real embedded files rather than the fixture. The index must hold the root element,
  // and the assets folder must contain at least one script and one stylesheet with fitting types.
  for (const auto& f : EmbeddedWebFiles()) {
    if (f.path == "index.html") {
      index = f.contentType.starts_with("text/html") && f.data.find("<div id=\"root\">") != std::string_view::npos;
    }
    if (f.path.starts_with("assets/") && f.path.ends_with(".js")) script = f.contentType.starts_with("text/javascript");
    if (f.path.starts_with("assets/") && f.path.ends_with(".css")) style = f.contentType.starts_with("text/css");
  }
  EXPECT_TRUE(index);
  EXPECT_TRUE(script);
  EXPECT_TRUE(style);
}

}  // namespace
}  // namespace halvora::server
