// The metadata store of the real daemon with other programs at its files:
// the daemon taking uploads from many clients at once (so that it opens
// every connection it pools, and its log copier its own) while the user's
// own sqlite3 reads the database between the writes, then a kill -9 and a
// restart. Every upload the daemon acknowledged must still be in the drive,
// and the daemon must never be left writing into a deleted log.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmdrun/runner.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DaemonStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cmdrun::LookPath("sqlite3")) GTEST_SKIP() << "sqlite3 command-line tool not installed";
    ASSERT_TRUE(d_.Start({}, false));
    ASSERT_TRUE(d_.KeepFilesLocal());
  }

  // Uploads `perClient` files from each of `clients` clients at once into
  // /<tag>; the names the daemon acknowledged with 201.
  std::vector<std::string> UploadMany(const std::string& tag, int clients, int perClient) {
    EXPECT_EQ(d_.Call("POST", "/api/files/mkdir", json{{"parent_path", "/"}, {"name", tag}}.dump()).status, 201);
    std::mutex mu;
    std::vector<std::string> acked;
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&, c] {
        httplib::Client cli("127.0.0.1", d_.port_);
        cli.set_read_timeout(30);
        for (int i = 0; i < perClient; ++i) {
          std::string name = tag + "-" + std::to_string(c) + "-" + std::to_string(i) + ".txt";
          httplib::MultipartFormDataItems form = {{"parent_path", "/" + tag, "", ""},
                                                  {"files", "bytes of " + name, name, "text/plain"}};
          auto r = cli.Post("/api/files/upload", form);
          std::lock_guard l(mu);
          if (r && r->status == 201) {
            acked.push_back(name);
          } else {
            ADD_FAILURE() << "upload of " << name << ": "
                          << (r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error()));
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    return acked;
  }

  // What another program sees: the user's sqlite3 opening the database,
  // reading, and closing it again.
  std::string Sqlite(const std::string& sql) {
    auto out = cmdrun::SystemRunner().Run(
        {.argv = {"sqlite3", "-batch", d_.cache_ + "/metadata.db", sql}, .timeout = 30s});
    EXPECT_TRUE(out && out->ok()) << (out ? out->err : out.error().message());
    return out ? out->out : "";
  }

  // The daemon's open descriptors on files that no longer exist.
  std::vector<std::string> DeletedFilesHeld() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(d_.Pid()) + "/fd", ec)) {
      std::error_code rl;
      std::string target = std::filesystem::read_symlink(e.path(), rl).string();
      if (!rl && target.ends_with(" (deleted)") && target.find("metadata.db") != std::string::npos) {
        out.push_back(target);
      }
    }
    return out;
  }

  // The names of the files the drive lists in a folder.
  std::set<std::string> Listed(const std::string& folder) {
    std::set<std::string> out;
    Reply r = d_.Call("GET", "/api/files?path=/" + folder);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.json.is_object() && r.json["nodes"].is_array()) {
      for (const auto& n : r.json["nodes"]) out.insert(n.value("name", ""));
    }
    return out;
  }

  RunningDaemon d_{"hv-store-"};
};

TEST_F(DaemonStore, AnotherSqliteClientNeverCostsAnAcknowledgedFile) {
  std::vector<std::string> acked = UploadMany("first", 8, 12);
  ASSERT_EQ(acked.size(), 96u);
  // A reader between writes, as a user or a backup script would be.
  std::string n = Sqlite("SELECT count(*) FROM nodes WHERE path LIKE '/first/%';");
  EXPECT_EQ(n, "96\n");
  EXPECT_EQ(DeletedFilesHeld(), std::vector<std::string>{}) << "the daemon writes into a deleted file";

  auto more = UploadMany("second", 8, 12);
  ASSERT_EQ(more.size(), 96u);
  (void)Sqlite("SELECT count(*) FROM nodes;");
  auto last = UploadMany("third", 4, 10);
  ASSERT_EQ(last.size(), 40u);
  EXPECT_EQ(DeletedFilesHeld(), std::vector<std::string>{}) << "the daemon writes into a deleted file";
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::exists(d_.cache_ + "/metadata.db-wal", ec)) << "the live log is gone";

  // No chance to copy its log or close anything.
  d_.Kill();
  ASSERT_TRUE(d_.Start({}, false));
  for (auto [folder, names] : {std::pair{std::string("first"), acked}, {std::string("second"), more},
                               {std::string("third"), last}}) {
    std::set<std::string> listed = Listed(folder);
    int missing = 0;
    for (const auto& name : names) missing += !listed.contains(name);
    EXPECT_EQ(missing, 0) << "acknowledged files of /" << folder << " lost by the restart";
  }
  EXPECT_EQ(Sqlite("PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace halvora::testing
