// A dashboard server with fake pieces, for driving the real web app in a
// browser. It prints "PORT <n>" once it serves on 127.0.0.1, then reads
// commands from standard input, one a line:
//   publish <type> <message>   puts an event on the bus
//   publish <type>:<progress> <message>
//                              the same with a progress (a transfer under way)
//   quit                       shuts down (so does end of input)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "events/bus.h"
#include "server/server.h"
#include "server/testing/fake_provider.h"

using namespace halvora;

int main() {
  config::Config cfg = config::DefaultConfig();
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.MountPath = "/tmp/halvora-fixture-drive";
  cfg.CacheDir = "/nonexistent/halvora-fixture-cache";

  auto sim = std::make_shared<server::testing::FakeProvider>("simulated");
  sim->SetQuota({.LimitBytes = int64_t{2} << 40, .UsedBytes = 1 << 30, .FreeBytes = (int64_t{2} << 40) - (1 << 30),
                 .UserEmail = "sandbox@example.test", .Provider = "simulated"});

  server::Server::Deps deps;
  deps.cfg = std::make_shared<config::Live>(cfg);
  deps.bus = std::make_shared<events::Bus>();
  deps.simProvider = sim;
  deps.gdriveClient = std::make_shared<server::testing::FakeProvider>("gdrive", false);
  deps.status.mount = [] {
    return nlohmann::ordered_json{{"fuse_t_installed", true}, {"fuse_t_built", true}, {"mounted", true},
                                  {"mounting", false}, {"mount_path", "/tmp/halvora-fixture-drive"},
                                  {"driver", "builtin"}};
  };
  deps.status.disk = [] {
    return nlohmann::ordered_json{{"total_bytes", 500LL << 30}, {"free_bytes", 125LL << 30},
                                  {"used_bytes", 375LL << 30}, {"free_percent", 25.0}};
  };
  auto bus = deps.bus;

  server::Server srv(std::move(deps));
  if (auto st = srv.Bind(); !st) {
    std::fprintf(stderr, "bind: %s\n", st.error().what());
    return 1;
  }
  std::thread serving([&] { (void)srv.Serve(); });
  std::printf("PORT %d\n", srv.Port());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("publish ", 0) == 0) {
      std::string rest = line.substr(8);
      size_t sp = rest.find(' ');
      events::Event e;
      e.Type = rest.substr(0, sp);
      if (size_t colon = e.Type.find(':'); colon != std::string::npos) {
        e.Progress = std::atoi(e.Type.c_str() + colon + 1);
        e.Type.resize(colon);
      }
      e.Message = sp == std::string::npos ? "" : rest.substr(sp + 1);
      bus->Publish(std::move(e));
    }
  }
  auto st = srv.Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  serving.join();
  return st ? 0 : 1;
}
