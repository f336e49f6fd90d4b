// A dashboard server on 127.0.0.1 with a real store in a temporary folder,
// a scratch home folder, a recording command runner for the platform's
// tools, and fake mount manager and tiering engine. Shared by the handler
// tests of the setup and Google connection endpoints.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "db/store.h"
#include "macos/platform.h"
#include "server/server.h"
#include "server/testing/fake_drive.h"
#include "server/testing/fake_provider.h"
#include "server/testing/fake_setup.h"

namespace halvora::server::testing {

// A single index page, so the server has web files to serve in handler tests.
inline constexpr EmbeddedFile kHandlerWebFiles[] = {
    {"index.html", "text/html; charset=utf-8", "<!doctype html><title>fixture</title>"},
};

// SetUp builds every piece. A test may then adjust cfg_, opts_ or the fakes before calling Start,
// and TearDown stops the server before the platform, store and folder go.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failure ends SetUp, and gtest then skips the test body.
    auto d = base::MakeTempDir("hv-handlers-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::MakeDirs(home_, 0700));
    cfg_ = config::DefaultConfig();
    // Port 0 lets the system pick a free port; Start reads the real one after Bind.
    cfg_.ListenAddr = "127.0.0.1:0";
    // The mount path lies inside the scratch home, which is also the home folder the fake platform
    // reports.
    cfg_.MountPath = home_ + "/Halvora";
    cfg_.CacheDir = dir_ + "/cache";
    ASSERT_TRUE(cfg_.EnsureDirs());
    auto s = db::Open(cfg_.DBPath(), cfg_.BlobsDir());
    ASSERT_TRUE(s) << s.error().message();
    // The store is shared, so the fixture, the server and the fake drive all see the same rows.
    store_ = std::shared_ptr<db::Store>(std::move(*s));
    mounter_ = std::make_shared<FakeMounter>(cfg_.MountPath);
    tiering_ = std::make_shared<FakeTiering>();
    drive_ = std::make_shared<FakeDrive>(store_);
    sim_ = std::make_shared<FakeProvider>("simulated");
    runner_ = std::make_shared<cmdrun::FakeRunner>();
    // Platform lookups of the home folder return the scratch home, commands go to the recording
    // runner, and every tool lookup succeeds with a path under /fake/bin.
    macos::SetPlatform({.home_dir = [h = home_] { return h; },
                        .runner = runner_,
                        .find_tool = [](const std::string& name) -> base::Result<std::string> {
                          return "/fake/bin/" + name;
                        }});
    opts_.webFiles = kHandlerWebFiles;
    // A short poll keeps tests that wait for a mount quick.
    opts_.mountWaitPoll = std::chrono::milliseconds(5);
  }

  void TearDown() override {
    // The server stops first, so no request still in flight reaches the platform or store while
    // they are torn down.
    Stop();
    macos::ResetPlatform();
    drive_.reset();
    // drive_ also holds the store, so both are released before the folder holding the database is
    // removed.
    store_.reset();
    (void)base::RemoveAll(dir_);
  }

  // Virtual so a test can add or replace dependencies. Each call makes a new Live config from the
  // current cfg_ and a new bus.
  virtual Server::Deps MakeDeps() {
    Server::Deps d;
    live_ = std::make_shared<config::Live>(cfg_);
    d.cfg = live_;
    d.bus = std::make_shared<events::Bus>();
    d.simProvider = sim_;
    d.store = store_;
    d.mounter = mounter_;
    d.tiering = tiering_;
    d.drive = drive_;
    return d;
  }

  void Start() {
    srv_ = std::make_unique<Server>(MakeDeps(), opts_);
    // Binding on the test thread makes the port known before Serve runs on its own thread; a
    // failed Bind records a fatal failure and returns from Start only.
    ASSERT_TRUE(srv_->Bind());
    port_ = srv_->Port();
    serving_ = std::thread([this] { (void)srv_->Serve(); });
  }

  void Stop() {
    // Returns at once when no server was started, so TearDown works after tests that never called
    // Start.
    if (!srv_) return;
    (void)srv_->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
    if (serving_.joinable()) serving_.join();
    srv_.reset();
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::string type;
    nlohmann::json json;  // discarded when the body is not JSON
  };

  // Any method other than GET, POST, PUT or DELETE is sent as PATCH with a JSON body.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = Client();
    httplib::Result r = method == "GET"      ? c.Get(path)
                        : method == "POST"   ? c.Post(path, body, "application/json")
                        : method == "PUT"    ? c.Put(path, body, "application/json")
                        : method == "DELETE" ? c.Delete(path)
                                             : c.Patch(path, body, "application/json");
    Answer a;
    if (!r) {
      // No response records a non-fatal failure and returns an Answer with status 0.
      ADD_FAILURE() << method << " " << path << ": no answer";
      return a;
    }
    a.status = r->status;
    a.body = r->body;
    a.type = r->get_header_value("Content-Type");
    // Parsing runs with exceptions off, so a plain-text body does not throw.
    a.json = nlohmann::json::parse(r->body, nullptr, false);
    return a;
  }

  // The saved "user_config", or null when none was saved.
  nlohmann::json SavedConfig() {
    nlohmann::json j;
    auto r = store_->LoadJSON("user_config", &j);
    // A load error is treated the same as nothing saved.
    return r.found && !r.error ? j : nlohmann::json();
  }
  std::string KV(const std::string& key) {
    auto v = store_->GetKV(key);
    // A read error gives the literal "<error>", which a test can compare against.
    return v ? *v : "<error>";
  }

  std::string dir_, home_;
  config::Config cfg_;
  std::shared_ptr<config::Live> live_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<FakeMounter> mounter_;
  std::shared_ptr<FakeTiering> tiering_;
  std::shared_ptr<FakeDrive> drive_;
  std::shared_ptr<FakeProvider> sim_;
  std::shared_ptr<cmdrun::FakeRunner> runner_;
  Server::Options opts_;
  std::unique_ptr<Server> srv_;
  std::thread serving_;
  // Set by Start; until then it stays 0.
  int port_ = 0;
};

}  // namespace halvora::server::testing
