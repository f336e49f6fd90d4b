// The file browser against the real daemon, from outside, with curl where
// the wire matters: uploads in the shapes curl sends them, downloads with
// ranges and attachment names, a cloud-only file brought back by a
// download, and a synced file deleted into Recently Deleted, restored and
// purged. The drive is not mounted: all of it goes through the API.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdrun/runner.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DaemonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d_.Start({}, false));
    ASSERT_TRUE(d_.KeepFilesLocal());
    work_ = d_.root_ + "/work";
    ASSERT_TRUE(base::MakeDirs(work_, 0755));
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string p = work_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  struct Out {
    std::string body;
    int code = 0;
  };
  // curl with these arguments against the daemon's path; the body and the
  // status, which curl prints last.
  Out Curl(std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv = {"curl", "-s", "-m", "60", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://" + d_.Addr() + path);
    auto r = cmdrun::SystemRunner().Run({.argv = argv, .dir = work_, .timeout = 90s});
    Out o;
    if (!r) {
      o.body = "could not run curl: " + r.error().message();
      return o;
    }
    std::string all = r->out;
    size_t nl = all.rfind('\n');
    o.body = nl == std::string::npos ? all : all.substr(0, nl);
    o.code = nl == std::string::npos ? 0 : std::atoi(all.c_str() + nl + 1);
    return o;
  }

  json Listing(const std::string& path = "/") {
    return d_.Call("GET", "/api/files?path=" + path).json;
  }
  json NodeNamed(const std::string& name, const std::string& folder = "/") {
    const json listing = Listing(folder);
    for (const auto& n : listing["nodes"]) {
      if (n["name"] == name) return n;
    }
    return nullptr;
  }
  json NodeByPath(const std::string& path) {
    auto slash = path.rfind('/');
    return NodeNamed(path.substr(slash + 1), slash == 0 ? "/" : path.substr(0, slash));
  }

  RunningDaemon d_{"hv-files-"};
  std::string work_;
};

TEST_F(DaemonFiles, CurlUploadsInEveryShapeAndRefusesNamesThatNameAFolder) {
  Write("a.txt", "alpha");
  Write("b.txt", "bravo!");

  // The folder first, then after the file, then a "file" field alone.
  auto o = Curl({"-F", "parent_path=/", "-F", "files=@a.txt"}, "/api/files/upload");
  ASSERT_EQ(o.code, 201) << o.body;
  EXPECT_EQ(json::parse(o.body)["uploaded"][0]["path"], "/a.txt");
  ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", R"({"parent_path":"/","name":"docs"})").status, 201);
  o = Curl({"-F", "files=@b.txt", "-F", "parent_path=/docs"}, "/api/files/upload");
  ASSERT_EQ(o.code, 201) << o.body;
  EXPECT_EQ(json::parse(o.body)["uploaded"][0]["path"], "/docs/b.txt");
  o = Curl({"-F", "file=@a.txt;filename=single.txt"}, "/api/files/upload");
  ASSERT_EQ(o.code, 201) << o.body;
  EXPECT_EQ(json::parse(o.body)["uploaded"][0]["size"], 5);

  // ".." and "." resolve to the root's parent and the root: refused by
  // name, and the root stays the folder it was.
  o = Curl({"-F", "files=@a.txt;filename=..", "-F", "files=@b.txt;filename=.", "-F", "parent_path=/"},
           "/api/files/upload");
  ASSERT_EQ(o.code, 400) << o.body;
  json refused = json::parse(o.body);
  EXPECT_TRUE(refused["uploaded"].is_null()) << o.body;
  EXPECT_EQ(refused["failed"], json::parse(R"([{"name":"..","error":"invalid file name"},
                                               {"name":".","error":"invalid file name"}])"));
  EXPECT_EQ(refused["error"], "2 of 2 files were not uploaded: ..: invalid file name (and 1 more)");
  o = Curl({"-F", "files=@a.txt;filename=docs"}, "/api/files/upload");
  ASSERT_EQ(o.code, 409) << o.body;
  EXPECT_EQ(json::parse(o.body)["failed"], json::parse(R"([{"name":"docs","error":"a folder of that name is in the way"}])"));
  auto after = Listing();
  EXPECT_EQ(after["current"]["is_dir"], true);
  EXPECT_EQ(after["current"]["path"], "/");
  EXPECT_EQ(NodeNamed("docs")["is_dir"], true);
  EXPECT_EQ(after["nodes"].size(), 3u) << after.dump();

  // The bytes come back whole, and a range as 206.
  int64_t inode = NodeNamed("a.txt")["inode"];
  o = Curl({}, "/api/files/download?inode=" + std::to_string(inode));
  EXPECT_EQ(o.code, 200);
  EXPECT_EQ(o.body, "alpha");
  std::string big(100000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Write("big.bin", big);
  ASSERT_EQ(Curl({"-F", "files=@big.bin"}, "/api/files/upload").code, 201);
  inode = NodeNamed("big.bin")["inode"];
  o = Curl({"-r", "0-9"}, "/api/files/download?inode=" + std::to_string(inode));
  EXPECT_EQ(o.code, 206);
  EXPECT_EQ(o.body, big.substr(0, 10));
  o = Curl({"-r", "99990-"}, "/api/files/download?inode=" + std::to_string(inode));
  EXPECT_EQ(o.code, 206);
  EXPECT_EQ(o.body, big.substr(99990));
  o = Curl({}, "/api/files/download?inode=" + std::to_string(inode));
  EXPECT_EQ(o.body, big);

  // No spool file outlives its request.
  for (const auto& e : std::filesystem::directory_iterator(d_.cache_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".upload-")) << e.path();
  }
}

TEST_F(DaemonFiles, AttachmentNamesSurviveTheHeaderAndSaveSafely) {
  Write("q.txt", "quoted");
  Write("u.txt", "unicode");
  // A quote sent the way browsers send it, and a name outside ASCII.
  ASSERT_EQ(Curl({"-F", "files=@q.txt;filename=say %22hi%22.txt"}, "/api/files/upload").code, 201);
  ASSERT_EQ(Curl({"-F", "files=@u.txt;filename=Caf\u00e9 \u65e5\u672c.txt"}, "/api/files/upload").code, 201);

  struct Case {
    std::string name, fallback, content;
  };
  const Case cases[] = {
      {"say \"hi\".txt", "say _hi_.txt", "quoted"},
      {"Caf\u00e9 \u65e5\u672c.txt", "Caf__ ______.txt", "unicode"},
  };
  for (const Case& c : cases) {
    json n = NodeNamed(c.name);
    ASSERT_TRUE(n.is_object()) << c.name << Listing().dump();
    std::string target = "/api/files/download?inode=" + std::to_string(n["inode"].get<int64_t>());
    auto o = Curl({"-D", "-", "-o", "/dev/null"}, target);
    ASSERT_EQ(o.code, 200);
    // filename* carries the whole name, percent-encoded UTF-8.
    std::string header;
    std::istringstream lines(o.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Content-Disposition: ")) header = line;
    }
    auto star = header.find("filename*=UTF-8''");
    ASSERT_NE(star, std::string::npos) << header;
    std::string enc = header.substr(star + 17);
    while (!enc.empty() && (enc.back() == '\r' || enc.back() == '\n')) enc.pop_back();
    std::string decoded;
    for (size_t i = 0; i < enc.size(); ++i) {
      if (enc[i] == '%' && i + 2 < enc.size()) {
        decoded += static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += enc[i];
      }
    }
    EXPECT_EQ(decoded, c.name);
    EXPECT_NE(o.body.find("X-Content-Type-Options: nosniff"), std::string::npos);

    // curl -OJ takes the plain fallback and writes it inside its folder.
    std::string dir = work_ + "/save-" + std::to_string(n["inode"].get<int64_t>());
    ASSERT_TRUE(base::MakeDirs(dir, 0755));
    auto r = cmdrun::SystemRunner().Run(
        {.argv = {"curl", "-s", "-O", "-J", "http://" + d_.Addr() + target}, .dir = dir, .timeout = 60s});
    ASSERT_TRUE(r);
    std::ifstream saved(dir + "/" + c.fallback, std::ios::binary);
    std::stringstream s;
    s << saved.rdbuf();
    EXPECT_EQ(s.str(), c.content) << c.fallback;
  }
}

TEST_F(DaemonFiles, CloudOnlyFilesComeBackAndDeletedOnesGoThroughRecentlyDeleted) {
  Write("doc.txt", "document contents");
  ASSERT_EQ(Curl({"-F", "files=@doc.txt"}, "/api/files/upload").code, 201);
  ASSERT_EQ(d_.Call("POST", "/api/actions/sync").status, 200);
  json doc = NodeNamed("doc.txt");
  ASSERT_EQ(doc["state"], "SYNCED") << doc.dump();
  int64_t inode = doc["inode"];
  auto ev = d_.Call("POST", "/api/files/" + std::to_string(inode) + "/evict");
  ASSERT_EQ(ev.status, 200) << ev.body;
  ASSERT_EQ(ev.json["state"], "CLOUD_ONLY");

  // A download brings it back first.
  auto o = Curl({}, "/api/files/download?inode=" + std::to_string(inode));
  EXPECT_EQ(o.code, 200);
  EXPECT_EQ(o.body, "document contents");
  EXPECT_EQ(NodeNamed("doc.txt")["state"], "SYNCED");

  // Uploading over a cloud-only file gives it the new bytes to upload.
  ASSERT_EQ(d_.Call("POST", "/api/files/" + std::to_string(inode) + "/evict").json["state"], "CLOUD_ONLY");
  Write("doc2.txt", "new and longer contents");
  o = Curl({"-F", "files=@doc2.txt;filename=doc.txt"}, "/api/files/upload");
  ASSERT_EQ(o.code, 201) << o.body;
  // The answer tells the state the upload left; the uploader, nudged, may
  // have synced it again since.
  doc = json::parse(o.body)["uploaded"][0];
  EXPECT_EQ(doc["inode"], inode);
  EXPECT_EQ(doc["state"], "DIRTY");
  EXPECT_EQ(doc["size"], 23);

  // Synced and cloud-only again, then deleted: gone from the listing,
  // kept in Recently Deleted as in the cloud, and its cloud delete queued.
  ASSERT_EQ(d_.Call("POST", "/api/actions/sync").status, 200);
  ASSERT_EQ(d_.Call("POST", "/api/files/" + std::to_string(inode) + "/evict").json["state"], "CLOUD_ONLY");
  o = Curl({"-X", "DELETE"}, "/api/files/" + std::to_string(inode));
  ASSERT_EQ(o.code, 200) << o.body;
  EXPECT_EQ(json::parse(o.body), json({{"deleted", true}}));
  EXPECT_TRUE(NodeNamed("doc.txt").is_null());
  auto del = d_.Call("GET", "/api/deleted");
  ASSERT_EQ(del.status, 200);
  ASSERT_EQ(del.json["files"].size(), 1u) << del.body;
  EXPECT_EQ(del.json["files"][0]["path"], "/doc.txt");
  EXPECT_EQ(del.json["files"][0]["in_cloud"], true);
  EXPECT_EQ(del.json["total_bytes"], 23);
  EXPECT_EQ(del.json["keep_days"], 30);
  int64_t id = del.json["files"][0]["id"];

  // Restored with an id that is not there: one path, one error.
  auto r = d_.Call("POST", "/api/deleted/restore", json({{"ids", {id, id + 1000}}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["restored"], json({"/doc.txt"}));
  EXPECT_EQ(r.json["errors"], json({"not in Recently Deleted any more"}));
  json back = NodeNamed("doc.txt");
  ASSERT_TRUE(back.is_object());
  o = Curl({}, "/api/files/download?inode=" + std::to_string(back["inode"].get<int64_t>()));
  EXPECT_EQ(o.body, "new and longer contents");

  // Deleted again and purged; an id that is not in the list is reported,
  // not counted.
  ASSERT_EQ(Curl({"-X", "DELETE"}, "/api/files/" + std::to_string(back["inode"].get<int64_t>())).code, 200);
  del = d_.Call("GET", "/api/deleted");
  ASSERT_EQ(del.json["files"].size(), 1u);
  id = del.json["files"][0]["id"];
  auto p = d_.Call("POST", "/api/deleted/purge", json({{"ids", {id, id + 1000}}}).dump());
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.json, json({{"purged", 1}, {"errors", {"not in Recently Deleted any more"}}}));
  EXPECT_TRUE(d_.Call("GET", "/api/deleted").json["files"].empty());
  EXPECT_EQ(d_.Call("GET", "/api/deleted/restore").status, 405);
  EXPECT_EQ(d_.Call("POST", "/api/deleted/restore", R"({"ids":[]})").status, 400);
}

TEST_F(DaemonFiles, DemoSeedThenSearch) {
  auto a = d_.Call("POST", "/api/files/demo-seed");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["seeded"], 6);
  EXPECT_EQ(d_.Call("POST", "/api/files/demo-seed").json["seeded"], 0);
  // The samples marked for it are cloud-only at once.
  EXPECT_EQ(NodeByPath("/Backups/Database_Snapshot_Q3.sql.gz")["state"], "CLOUD_ONLY");
  EXPECT_NE(NodeByPath("/Design Assets/Brand_System_2026.fig")["state"], "CLOUD_ONLY");
  auto s = d_.Call("GET", "/api/files?q=design");
  ASSERT_EQ(s.status, 200);
  ASSERT_GE(s.json["nodes"].size(), 1u);
  EXPECT_EQ(s.json["nodes"][0]["path"], "/Design Assets");
}

TEST_F(DaemonFiles, StartRemovesUploadsACrashBrokeOff) {
  d_.Kill();
  std::ofstream(d_.cache_ + "/.upload-AbC123") << "half a part";
  std::ofstream(d_.cache_ + "/keep-me") << "not ours to remove";
  ASSERT_TRUE(d_.Start({}, false));
  EXPECT_NE(::access((d_.cache_ + "/.upload-AbC123").c_str(), F_OK), 0);
  EXPECT_EQ(::access((d_.cache_ + "/keep-me").c_str(), F_OK), 0);
}

// A multipart body with one part per (name, bytes), under "files", and the
// parent folder as its first field.
std::string MultipartBody(const std::string& boundary, const std::string& parent,
                          const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"parent_path\"\r\n\r\n" + parent + "\r\n";
  for (const auto& [name, bytes] : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

// Every node of a folder, through the listing's pages.
std::vector<json> AllPages(const RunningDaemon& d, const std::string& query, int* pages) {
  std::vector<json> out;
  std::string cursor;
  *pages = 0;
  for (;;) {
    Reply r = d.Call("GET", "/api/files?" + query + (cursor.empty() ? "" : "&cursor=" + cursor));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    if (r.status != 200) return out;
    ++*pages;
    for (const auto& n : r.json["nodes"]) out.push_back(n);
    if (r.json["next_cursor"].is_null()) return out;
    cursor = r.json["next_cursor"].get<std::string>();
    if (*pages > 1000) return out;
  }
}

// Ten thousand small files in one upload, with the daemon held to 1,024
// descriptors: every one is kept. One spool held open per part until the
// end ran out of descriptors a thousand files in, and the rest were dropped
// with 201. Where a part is refused, the answer names it and why, is not
// 201, and the other parts are still kept.
TEST_F(DaemonFiles, TenThousandFilesUnderAThousandDescriptorsAllArrive) {
  auto lim = cmdrun::SystemRunner().Run(
      {.argv = {"prlimit", "--pid", std::to_string(d_.Pid()), "--nofile=1024:1024"}, .timeout = 10s});
  ASSERT_TRUE(lim && lim->exit_code == 0) << (lim ? lim->err : lim.error().message());
  ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", R"({"parent_path":"/","name":"many"})").status, 201);

  constexpr int kFiles = 10000;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    files.emplace_back(name, "bytes of " + std::string(name));
  }
  const std::string boundary = "hvboundary7d1c";
  httplib::Client c("127.0.0.1", d_.port_);
  c.set_read_timeout(600);
  c.set_write_timeout(120);
  auto r = c.Post("/api/files/upload", MultipartBody(boundary, "/many", files),
                  "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 201) << r->body.substr(0, 500);
  json answer = json::parse(r->body);
  EXPECT_EQ(answer["uploaded"].size(), static_cast<size_t>(kFiles));
  EXPECT_FALSE(answer.contains("failed"));

  int pages = 0;
  std::vector<json> listed = AllPages(d_, "path=/many&limit=5000", &pages);
  ASSERT_EQ(listed.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(pages, 2);
  for (int i : {0, 1023, 1024, 5000, 9999}) {
    const json& n = listed[static_cast<size_t>(i)];
    EXPECT_EQ(n["name"], files[static_cast<size_t>(i)].first);
    EXPECT_EQ(n["size"], files[static_cast<size_t>(i)].second.size());
    auto o = Curl({}, "/api/files/download?inode=" + std::to_string(n["inode"].get<int64_t>()));
    EXPECT_EQ(o.body, files[static_cast<size_t>(i)].second);
  }

  // A part whose name is too long for the drive, between two good ones.
  const std::string longName(300, 'n');
  auto mixed = c.Post("/api/files/upload",
                      MultipartBody(boundary, "/many", {{"first.txt", "1"}, {longName, "2"}, {"last.txt", "3"}}),
                      "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->status, 400) << mixed->body;
  json m = json::parse(mixed->body);
  EXPECT_EQ(m["failed"], json::array({{{"name", longName}, {"error", "name longer than 255 bytes"}}}));
  EXPECT_EQ(m["error"], "1 of 3 files were not uploaded: " + longName + ": name longer than 255 bytes");
  ASSERT_EQ(m["uploaded"].size(), 2u);
  EXPECT_EQ(m["uploaded"][0]["path"], "/many/first.txt");
  EXPECT_EQ(m["uploaded"][1]["path"], "/many/last.txt");
  EXPECT_NE(d_.Log().find("upload: 1 of 3 files not kept"), std::string::npos) << d_.Log();
}

// A folder of 200,000 entries (written into the store by sqlite3 while the
// daemon is down) is listed a page at a time: an answer never holds more
// than its page, the pages together hold every entry once, and the daemon's
// peak memory stays far below what one answer of them all took. The rows
// are cloud-only files, which no background pass removes: a file waiting
// for upload with no bytes behind it is a lost one, and the upload pass
// would be removing them while a busy machine is still paging.
TEST_F(DaemonFiles, AHugeFolderIsListedInPagesOfBoundedMemory) {
  ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", R"({"parent_path":"/","name":"big"})").status, 201);
  ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", R"({"parent_path":"/big","name":"zz-folder"})").status, 201);
  int64_t big = NodeNamed("big")["inode"];
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
  constexpr int kEntries = 200000;
  const std::string sql =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(kEntries) +
      ") INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state, gdrive_id)"
      " SELECT " + std::to_string(big) + ", printf('f%06d', i), printf('/big/f%06d', i), 0, 1, 420, 1, 1,"
      " 'CLOUD_ONLY', printf('listed-%06d', i) FROM c;";
  auto ins = cmdrun::SystemRunner().Run({.argv = {"sqlite3", d_.cache_ + "/metadata.db", sql}, .timeout = 120s});
  ASSERT_TRUE(ins && ins->exit_code == 0) << (ins ? ins->err : ins.error().message());
  ASSERT_TRUE(d_.Start({}, false));

  auto peakKb = [&] {
    std::ifstream in("/proc/" + std::to_string(d_.Pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1L;
  };
  const long before = peakKb();
  Reply first = d_.Call("GET", "/api/files?path=/big");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json["nodes"].size(), 1000u) << "a listing without a limit is one page";
  EXPECT_EQ(first.json["nodes"][0]["name"], "zz-folder") << "folders first";
  EXPECT_TRUE(first.json["next_cursor"].is_string());
  EXPECT_LT(first.body.size(), 1u << 20);

  int pages = 0;
  std::vector<json> all = AllPages(d_, "path=/big&limit=5000", &pages);
  ASSERT_EQ(all.size(), static_cast<size_t>(kEntries) + 1);
  EXPECT_EQ(pages, kEntries / 5000 + 1);
  std::set<int64_t> inodes;
  for (const json& n : all) inodes.insert(n["inode"].get<int64_t>());
  EXPECT_EQ(inodes.size(), all.size()) << "no entry twice";
  EXPECT_EQ(all.back()["name"], "f200000");
  const long grown = peakKb() - before;
  std::printf("peak memory grew by %ld kB over %d pages of a %d-entry folder\n", grown, pages, kEntries);
  // The peak is the daemon's, so it also holds what its background passes
  // over the same 200,000 rows take while the pages are read: 12 MB on a
  // quiet machine, up to 94 MB when two busy cores stretched the paging
  // over a minute and a half. Built whole, the listing would hold every
  // entry at once, at over a kilobyte each as a JSON object.
  EXPECT_LT(grown, 160 * 1024) << "kB";

  // A limit past the largest page is held to it; a bad limit or cursor is 400.
  EXPECT_EQ(d_.Call("GET", "/api/files?path=/big&limit=100000").json["nodes"].size(), 5000u);
  EXPECT_EQ(d_.Call("GET", "/api/files?path=/big&limit=0").status, 400);
  EXPECT_EQ(d_.Call("GET", "/api/files?path=/big&cursor=x").status, 400);
}

// A folder whose path does not fit in a request line is still listed, by
// its inode.
TEST_F(DaemonFiles, AFolderTooDeepForAnAddressIsListedByItsInode) {
  // "é" travels as six bytes in a URL: 1,900 of them in 19 levels make a
  // path of 3,819 bytes that needs an address of over 11,000.
  std::string parent = "/";
  const std::string level = [] {
    std::string l;
    for (int i = 0; i < 100; ++i) l += "\xC3\xA9";
    return l;
  }();
  int64_t inode = 0;
  for (int depth = 0; depth < 19; ++depth) {
    Reply made = d_.Call("POST", "/api/files/mkdir", json({{"parent_path", parent}, {"name", level}}).dump());
    ASSERT_EQ(made.status, 201) << depth << " " << made.body.substr(0, 200);
    inode = made.json["inode"];
    parent = made.json["path"];
  }
  ASSERT_EQ(d_.Call("POST", "/api/files/mkdir", json({{"parent_path", parent}, {"name", "leaf"}}).dump()).status, 201);
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : parent) {
    encoded += '%';
    encoded += kHex[ch >> 4];
    encoded += kHex[ch & 15];
  }
  Reply byPath = d_.Call("GET", "/api/files?path=" + encoded);
  EXPECT_EQ(byPath.status, 414) << "the address is too long for the path";
  Reply byInode = d_.Call("GET", "/api/files?inode=" + std::to_string(inode));
  ASSERT_EQ(byInode.status, 200) << byInode.body.substr(0, 200);
  EXPECT_EQ(byInode.json["path"], parent);
  ASSERT_EQ(byInode.json["nodes"].size(), 1u);
  EXPECT_EQ(byInode.json["nodes"][0]["name"], "leaf");
  EXPECT_EQ(d_.Call("GET", "/api/files?inode=999999").status, 404);
  EXPECT_EQ(d_.Call("GET", "/api/files?inode=abc").status, 400);
}

}  // namespace
}  // namespace halvora::testing
