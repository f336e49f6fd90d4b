// The file browser's endpoints on a real store, with a fake drive and
// engine: listing and search, bad input that must change nothing, folder
// making, uploads streamed to disk, downloads with ranges and a safe
// attachment name, the per-file actions and the passes run at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/paths.h"
#include "server/testing/handler_fixture.h"
#include "server/testing/raw_client.h"

namespace halvora::server {
namespace {

using nlohmann::json;
using testing::HandlerTest;

// Builds rows directly in the real store, reads and writes blobs at their inode paths, snapshots
// the whole tree, and finds upload spool files left in the cache folder.
class FilesHandlerTest : public HandlerTest {
 protected:
  db::Node MakeNode(const std::string& path, bool dir, std::string state = "DIRTY", std::string gid = "") {
    // The parent is the text before the last '/', with empty mapped to "/": "/docs/a.txt" gives
    // "/docs" and "/docs" gives "/".
    auto parent = store_->GetNodeByPath(path.substr(0, path.rfind('/')).empty() ? "/" : path.substr(0, path.rfind('/')));
    EXPECT_TRUE(parent) << path;
    db::Node n;
    n.ParentID = parent ? parent->Inode : db::RootInode;
    n.Name = path.substr(path.rfind('/') + 1);
    n.Path = path;
    n.IsDir = dir;
    n.Mode = dir ? 0755 : 0644;
    n.State = std::move(state);
    n.GDriveID = std::move(gid);
    auto made = store_->CreateNode(n);
    EXPECT_TRUE(made) << path;
    // On failure it returns an empty Node, so the test goes on after the EXPECT has reported the
    // failure.
    return made ? *made : db::Node{};
  }
  void WriteBlob(int64_t inode, const std::string& bytes) {
    // Writes at the inode-derived path only; a row that names another LocalBlob is set up by hand
    // in its own test.
    std::filesystem::create_directories(store_->BlobsDir());
    std::ofstream(store_->BlobPathForInode(inode), std::ios::binary) << bytes;
  }
  std::string ReadBlob(int64_t inode) {
    std::ifstream f(store_->BlobPathForInode(inode), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Every node of the drive, to compare before and after a refused request.
  std::vector<json> AllNodes() {
    // Walks depth first with a stack of inodes and records every reached row as JSON, so a changed
    // field or an added or removed row makes two snapshots differ.
    std::vector<json> out;
    std::vector<int64_t> todo{db::RootInode};
    while (!todo.empty()) {
      int64_t i = todo.back();
      todo.pop_back();
      auto n = store_->GetNodeByInode(i);
      if (n) out.push_back(db::ToJSON(*n));
      auto kids = store_->ListChildren(i);
      if (!kids) continue;
      for (const auto& k : *kids) todo.push_back(k.Inode);
    }
    return out;
  }
  httplib::Result Upload(const httplib::MultipartFormDataItems& items) {
    auto c = Client();
    return c.Post("/api/files/upload", items);
  }
  // Upload spool files start with ".upload-" in the cache folder; an empty result shows every
  // spool file was removed.
  std::vector<std::string> SpoolLeftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(cfg_.CacheDir)) {
      if (e.path().filename().string().starts_with(".upload-")) out.push_back(e.path().string());
    }
    return out;
  }
};

// Checks root and folder listings, the order of entries, a file's empty listing, and the search
// cap and ordering.
TEST_F(FilesHandlerTest, ListsTheRootAFolderAndSearchResults) {
  Start();
  auto docs = MakeNode("/docs", true);
  MakeNode("/docs/b.txt", false);
  MakeNode("/docs/a.txt", false);
  MakeNode("/docs/sub", true);

  // Both a bare listing and a blank query list the root, whose only child is /docs.
  for (std::string target : {"/api/files", "/api/files?q=%20%20"}) {
    auto a = Call("GET", target);
    ASSERT_EQ(a.status, 200) << target << a.body;
    EXPECT_EQ(a.json["path"], "/");
    EXPECT_EQ(a.json["current"]["inode"], db::RootInode);
    ASSERT_EQ(a.json["nodes"].size(), 1u) << target;
    // The missing "query" key shows that the blank q took the listing branch.
    EXPECT_FALSE(a.json.contains("query"));
  }
  auto a = Call("GET", "/api/files?path=/docs/");
  ASSERT_EQ(a.status, 200);
  // The trailing slash of "/docs/" is normalised away in the answered path.
  EXPECT_EQ(a.json["path"], "/docs");
  EXPECT_EQ(a.json["current"]["inode"], docs.Inode);
  std::vector<std::string> names;
  for (const auto& n : a.json["nodes"]) names.push_back(n["name"]);
  // Folders come before files, then files by name: b.txt was made before a.txt but lists after it.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.txt", "b.txt"}));

  // A file lists no children, as an empty list rather than null.
  a = Call("GET", "/api/files?path=/docs/a.txt");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.json["nodes"].is_array());
  EXPECT_TRUE(a.json["nodes"].empty());

  // A search is capped at 100 and puts folders first.
  for (int i = 0; i < 104; ++i) MakeNode("/docs/report-" + std::to_string(i) + ".txt", false);
  // The folder is made after the 104 files, so its first place in the results comes from the
  // folders-first rule, not from insertion order.
  MakeNode("/docs/sub/Reports", true);
  a = Call("GET", "/api/files?q=%20REPORT%20");
  ASSERT_EQ(a.status, 200);
  // "%20REPORT%20" is trimmed, and the upper-case query still matches "report-" and "Reports".
  EXPECT_EQ(a.json["query"], "REPORT");
  EXPECT_EQ(a.json["path"], "/");
  ASSERT_EQ(a.json["nodes"].size(), 100u);
  EXPECT_EQ(a.json["nodes"][0]["name"], "Reports");
  // The entry after the folder is a file, so only one folder is among the matches.
  EXPECT_FALSE(a.json["nodes"][1]["is_dir"]);

  a = Call("GET", "/api/files?q=nothing-like-this");
  // A search with no match answers [] rather than null.
  EXPECT_TRUE(a.json["nodes"].is_array() && a.json["nodes"].empty());
}

// Each refused request must answer the expected status and message and leave every row, and the
// drive's discards, untouched.
TEST_F(FilesHandlerTest, BadInputIsRefusedAndChangesNothing) {
  Start();
  MakeNode("/docs", true);
  MakeNode("/docs/inner.txt", false);
  MakeNode("/note.txt", false);
  MakeNode("/x", true);
  const auto before = AllNodes();

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // The download cases show that inode 2 is /docs, the first node made after the root. "%00"
  // decodes to a NUL, and " docs " trims to the existing folder's name.
  const Case cases[] = {
      {"GET", "/api/files?path=/docs/../note.txt", "", 400, "invalid path"},
      {"GET", "/api/files?path=%00", "", 400, "invalid path"},
      {"GET", "/api/files?path=/docs/./inner.txt", "", 400, "invalid path"},
      {"GET", "/api/files?path=/missing", "", 404, "directory not found"},
      {"POST", "/api/files/mkdir", R"({"parent_path":"/x/..","name":"n"})", 400, "invalid path"},
      {"POST", "/api/files/mkdir", R"({"parent_path":"/","name":"a/b"})", 400, "invalid folder name"},
      {"POST", "/api/files/mkdir", R"({"parent_path":"/","name":".."})", 400, "invalid folder name"},
      {"POST", "/api/files/mkdir", R"({"parent_path":"/","name":"."})", 400, "invalid folder name"},
      {"POST", "/api/files/mkdir", R"({"parent_path":"/","name":"   "})", 400, "invalid folder name"},
      {"POST", "/api/files/mkdir", "{\"parent_path\":\"/\",\"name\":\"a\\u0000b\"}", 400, "invalid folder name"},
      {"POST", "/api/files/mkdir", R"({"parent_path":"/","name":" docs "})", 409, "folder already exists"},
      {"POST", "/api/files/mkdir", R"({"parent_path":"/nope","name":"n"})", 404, "parent folder not found"},
      {"POST", "/api/files/mkdir", R"({"parent_path":"/note.txt","name":"n"})", 404, "parent folder not found"},
      {"POST", "/api/files/mkdir", "{", 400, "invalid json"},
      {"GET", "/api/files/mkdir", "", 405, "POST required"},
      {"DELETE", "/api/files/1", "", 400, "cannot delete the root folder"},
      {"DELETE", "/api/files/999", "", 404, "node not found"},
      {"DELETE", "/api/files/2", "", 409, "folder is not empty"},
      {"DELETE", "/api/files/abc", "", 400, "invalid inode"},
      {"DELETE", "/api/files/", "", 400, "missing inode"},
      {"POST", "/api/files/3/rename", "{}", 404, "unknown file action"},
      {"GET", "/api/files/3/evict", "", 404, "unknown file action"},
      {"POST", "/api/files/3", "{}", 404, "unknown file action"},
      {"GET", "/api/files/download?inode=x", "", 400, "invalid inode"},
      {"GET", "/api/files/download?inode=999", "", 404, "file not found"},
      {"GET", "/api/files/download?inode=2", "", 400, "cannot download directory"},
      {"GET", "/api/files/upload", "", 405, "POST required"},
      {"GET", "/api/files/demo-seed", "", 405, "POST required"},
      {"GET", "/api/actions/sync", "", 405, "POST required"},
      {"GET", "/api/actions/evict", "", 405, "POST required"},
  };
  // The tree is compared after every case, so one case's change cannot hide behind a later one.
  for (const Case& c : cases) {
    auto a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << a.body;
    EXPECT_EQ(a.json.value("error", ""), c.error) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(AllNodes(), before) << c.method << " " << c.target << " " << c.body;
  }
  // No refused DELETE reached the drive.
  EXPECT_TRUE(drive_->Discarded().empty());
}

// Checks that a new folder is stored as a dirty 0755 directory in NFC and that making it nudges
// the uploader once.
TEST_F(FilesHandlerTest, MakesFoldersAsDirtyNodesAndNudgesTheUploader) {
  Start();
  MakeNode("/docs", true);
  // An NFD name is stored in NFC, like its path.
  auto a = Call("POST", "/api/files/mkdir", R"({"parent_path":"/docs/","name":" Cafe\u0301 "})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.json["path"], "/docs/Caf\u00e9");
  EXPECT_EQ(a.json["name"], "Caf\u00e9");
  EXPECT_EQ(a.json["is_dir"], true);
  EXPECT_EQ(a.json["state"], "DIRTY");
  EXPECT_EQ(a.json["mode"], 0755);
  // One folder made, one nudge.
  EXPECT_EQ(tiering_->uploads.load(), 1);
  EXPECT_TRUE(store_->GetNodeByPath("/docs/Caf\u00e9"));
  // The same name sent already composed clashes with the stored one.
  EXPECT_EQ(Call("POST", "/api/files/mkdir", R"({"parent_path":"/docs","name":"Café"})").status, 409);
}

// Checks that an upload lands in the named folder whichever order the form fields arrive in.
TEST_F(FilesHandlerTest, UploadStreamsPartsIntoTheDriveWhateverTheFieldOrder) {
  Start();
  MakeNode("/docs", true);
  // An odd size of just over 3 MiB, compared byte for byte below.
  const std::string big(3 * 1024 * 1024 + 17, 'b');

  // The folder named after the files, as curl sends fields in the order given.
  auto r = Upload({{"files", "hello", "a.txt", "text/plain"},
                   {"files", big, "sub/dir/big.bin", "application/octet-stream"},
                   {"parent_path", "/docs", "", ""}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  auto j = json::parse(r->body);
  ASSERT_EQ(j["uploaded"].size(), 2u);
  EXPECT_EQ(j["uploaded"][0]["path"], "/docs/a.txt");
  // "sub/dir/big.bin" lands as "/docs/big.bin": only the last element of the file name is kept.
  EXPECT_EQ(j["uploaded"][1]["path"], "/docs/big.bin");
  EXPECT_EQ(j["uploaded"][1]["size"], big.size());
  EXPECT_EQ(j["uploaded"][1]["state"], "DIRTY");
  EXPECT_EQ(ReadBlob(j["uploaded"][0]["inode"]), "hello");
  EXPECT_EQ(ReadBlob(j["uploaded"][1]["inode"]), big);
  // Two files in one request give a single nudge.
  EXPECT_EQ(tiering_->uploads.load(), 1);

  // A "file" field alone, to the root when no folder is named; browsers
  // send a quote in a file name as %22.
  r = Upload({{"file", "one", "say %22hi%22.txt", "text/plain"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  j = json::parse(r->body);
  ASSERT_EQ(j["uploaded"].size(), 1u);
  // The browser's %22 is decoded into a real quote in the stored name.
  EXPECT_EQ(j["uploaded"][0]["path"], "/say \"hi\".txt");
  // A successful upload leaves no spool file behind.
  EXPECT_TRUE(SpoolLeftovers().empty());

  // A form with no file, or a body that is no form at all.
  r = Upload({{"parent_path", "/docs", "", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A form without any file part is refused.
  EXPECT_EQ(json::parse(r->body)["error"], "no files provided");
  r = Upload({{"files", "x", "x.txt", ""}, {"parent_path", "/nowhere", "", ""}});
  ASSERT_TRUE(r);
  // A missing target folder answers 404.
  EXPECT_EQ(r->status, 404);
  r = Upload({{"files", "x", "x.txt", ""}, {"parent_path", "/docs/..", "", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The folder path is refused for its ".." element before any file is written.
  EXPECT_EQ(json::parse(r->body)["error"], "invalid path");
  auto c = Client();
  r = c.Post("/api/files/upload", "plain", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A body that is not a form reports the parser's message behind this prefix.
  EXPECT_TRUE(json::parse(r->body)["error"].get<std::string>().starts_with("failed to parse upload: "));
  r = c.Post("/api/files/upload", "--zz\r\nbroken", "multipart/form-data; boundary=zz");
  ASSERT_TRUE(r);
  // A truncated multipart body is refused as well.
  EXPECT_EQ(r->status, 400);
  EXPECT_FALSE(store_->GetNodeByPath("/x.txt"));
  EXPECT_FALSE(store_->GetNodeByPath("/docs/x.txt"));
  // None of the failed uploads left a row or a spool file.
  EXPECT_TRUE(SpoolLeftovers().empty());
}

// Checks that a file name resolving to a folder is refused while a file with an existing name is
// replaced in place.
TEST_F(FilesHandlerTest, UploadNeverWritesIntoAFolderAndReplacesAFilesContents) {
  Start();
  auto docs = MakeNode("/docs", true);
  auto cloud = MakeNode("/docs/old.bin", false, "CLOUD_ONLY", "gid-old");
  ASSERT_TRUE(store_->MarkCloudOnly(cloud.Inode));
  // Snapshots of the root and of /docs show afterwards that no upload wrote into a folder's row.
  const db::Node rootBefore = *store_->GetNodeByInode(db::RootInode);
  const db::Node docsBefore = *store_->GetNodeByInode(docs.Inode);

  // Names that would resolve to the folder, its parent or the folder's own
  // name are refused by name; the good file beside them goes in.
  auto r = Upload({{"parent_path", "/docs", "", ""},
                   {"files", "dot", ".", ""},
                   {"files", "dotdot", "..", ""},
                   {"files", "trail", "x/..", ""},
                   {"files", "new bytes", "old.bin", ""}});
  ASSERT_TRUE(r);
  // One bad name makes the whole answer 400, yet the good file beside it is still stored.
  ASSERT_EQ(r->status, 400) << r->body;
  auto j = json::parse(r->body);
  EXPECT_EQ(j["failed"], json::parse(R"([{"name":".","error":"invalid file name"},
                                         {"name":"..","error":"invalid file name"},
                                         {"name":"x/..","error":"invalid file name"}])"));
  ASSERT_EQ(j["uploaded"].size(), 1u) << r->body;
  // old.bin keeps its inode and becomes dirty, holding the 9 bytes of "new bytes".
  EXPECT_EQ(j["uploaded"][0]["inode"], cloud.Inode);
  EXPECT_EQ(j["uploaded"][0]["state"], "DIRTY");
  EXPECT_EQ(j["uploaded"][0]["size"], 9);
  EXPECT_EQ(ReadBlob(cloud.Inode), "new bytes");
  EXPECT_EQ(*store_->GetNodeByInode(db::RootInode), rootBefore);
  EXPECT_EQ(store_->GetNodeByInode(docs.Inode)->IsDir, true);
  EXPECT_EQ(store_->GetNodeByInode(docs.Inode)->Size, docsBefore.Size);

  // At the root, ".." and "." are refused too, and so is a folder's name,
  // which is a clash rather than a bad request.
  r = Upload({{"files", "x", "..", ""}, {"files", "y", ".", ""}, {"files", "z", "docs", ""},
              {"parent_path", "/", "", ""}});
  ASSERT_TRUE(r);
  // With no file stored and a folder clash among the failures, the status is 409.
  ASSERT_EQ(r->status, 409) << r->body;
  // "uploaded" is null when nothing went in, not an empty list.
  EXPECT_TRUE(json::parse(r->body)["uploaded"].is_null());
  EXPECT_EQ(json::parse(r->body)["failed"].size(), 3u);
  EXPECT_EQ(*store_->GetNodeByInode(db::RootInode), rootBefore);
  EXPECT_TRUE(SpoolLeftovers().empty());
}

// Checks that an upload waits while another holder has the file's inode lock.
TEST_F(FilesHandlerTest, UploadWaitsForTheInodeLock) {
  Start();
  auto f = MakeNode("/f.bin", false, "SYNCED", "gid");
  WriteBlob(f.Inode, "old");
  // While an eviction holds the file, the new bytes wait; they land whole
  // once it lets go.
  drive_->LockInode(f.Inode);
  // The request blocks on the lock the test thread holds.
  std::thread up([&] {
    auto r = Upload({{"files", "new contents", "f.bin", ""}});
    EXPECT_TRUE(r && r->status == 201);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 seconds for the spool file, which shows the upload has reached the server and
  // is waiting.
  while (SpoolLeftovers().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // While the lock is held, the old bytes are untouched.
  EXPECT_EQ(ReadBlob(f.Inode), "old");
  drive_->UnlockInode(f.Inode);
  // Joined before reading, so the upload has finished.
  up.join();
  EXPECT_EQ(ReadBlob(f.Inode), "new contents");
  // The replaced file is dirty again, even though it was synced before.
  EXPECT_EQ(store_->GetNodeByInode(f.Inode)->State, "DIRTY");
}

// Checks whole-file and range downloads, the response headers, and hydration of a cloud-only file
// before it is served.
TEST_F(FilesHandlerTest, DownloadServesRangesHydratesAndNamesTheFileSafely) {
  Start();
  auto f = MakeNode("/report.pdf", false, "SYNCED", "gid-1");
  std::string bytes = "%PDF-1.4 0123456789abcdef";
  WriteBlob(f.Inode, bytes);

  auto c = Client();
  auto r = c.Get("/api/files/download?inode=" + std::to_string(f.Inode));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, bytes);
  // The type follows the ".pdf" extension, and nosniff stops the browser from guessing another.
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->get_header_value("Content-Disposition"),
            "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf");

  // bytes=0-9 is inclusive, so ten bytes come back with 206.
  r = c.Get("/api/files/download?inode=" + std::to_string(f.Inode), {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, bytes.substr(0, 10));
  // A file with local bytes is served without hydration.
  EXPECT_EQ(drive_->hydrations.load(), 0);

  // A cloud-only file is hydrated first and then shows as synced.
  auto cloud = MakeNode("/cloud.txt", false, "CLOUD_ONLY", "gid-2");
  ASSERT_TRUE(store_->MarkCloudOnly(cloud.Inode));
  ASSERT_TRUE(store_->UpdateOffloadedMeta(cloud.Inode, 4, 0, ""));
  r = c.Get("/api/files/download?inode=" + std::to_string(cloud.Inode));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The body is what the fake drive's hydration left in the blob.
  EXPECT_EQ(r->body, "hhhh");
  EXPECT_EQ(drive_->hydrations.load(), 1);
  // After hydrating, the row reads as synced.
  EXPECT_EQ(store_->GetNodeByInode(cloud.Inode)->State, "SYNCED");
}

// A row names its file's bytes; the drive reads and writes that file, and
// so must the file routes: a download reads it and an upload replaces it
// there, never at the path a new file would get (the replacement would be
// lost and the old bytes served).
TEST_F(FilesHandlerTest, AFileWhoseRowNamesItsOwnBlobPathIsReadAndReplacedThere) {
  // The row is made by hand so that its LocalBlob can differ from the inode-derived path.
  Start();
  db::Node n;
  n.ParentID = db::RootInode;
  n.Name = "old.txt";
  n.Path = "/old.txt";
  n.Mode = 0644;
  n.State = "DIRTY";
  n.LocalBlob = store_->BlobsDir() + "/old-layout";
  auto made = store_->CreateNode(n);
  ASSERT_TRUE(made) << made.error().message();
  // Guards the premise: the two paths really differ.
  ASSERT_NE(made->LocalBlob, store_->BlobPathForInode(made->Inode));
  std::ofstream(made->LocalBlob, std::ios::binary) << "kept bytes";
  // Records the 10 bytes of "kept bytes" as the file's size.
  ASSERT_TRUE(store_->UpdateAfterWrite(made->Inode, 10, 1));

  auto c = Client();
  auto r = c.Get("/api/files/download?inode=" + std::to_string(made->Inode));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "kept bytes");

  auto up = Upload({{"files", "new bytes", "old.txt", ""}});
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 201) << up->body;
  std::ifstream f(made->LocalBlob, std::ios::binary);
  std::stringstream got;
  got << f.rdbuf();
  EXPECT_EQ(got.str(), "new bytes");
  // Nothing was written at the path a new file would get.
  EXPECT_FALSE(std::filesystem::exists(store_->BlobPathForInode(made->Inode)));
  r = c.Get("/api/files/download?inode=" + std::to_string(made->Inode));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "new bytes");
}

// Checks that any name reaches the Content-Disposition header as a safe quoted fallback plus a
// percent-encoded UTF-8 form.
TEST_F(FilesHandlerTest, DownloadHeaderCarriesAnyNameWithoutBreakingOut) {
  // Hydration fails for every file; the named files have local bytes, so only the cloud-only file
  // at the end reaches it.
  drive_->onHydrate = [](const base::Context&, const db::Node&) -> base::Status { return base::Fail("cloud gone"); };
  Start();
  struct Case {
    std::string name, fallback, encoded;
  };
  // The fallback turns a quote, CR, LF and backslash into "_", and each non-ASCII byte into one
  // "_". So "é" (two bytes) gives "__", and the two CJK characters (three bytes each) give six.
  const Case cases[] = {
      {"say \"hi\".txt", "say _hi_.txt", "say%20%22hi%22.txt"},
      {"two\r\nlines\\.txt", "two__lines_.txt", "two%0D%0Alines%5C.txt"},
      {"Caf\u00e9 \u65e5\u672c.txt", "Caf__ ______.txt", "Caf%C3%A9%20%E6%97%A5%E6%9C%AC.txt"},
  };
  for (const Case& k : cases) {
    db::Node n;
    n.ParentID = db::RootInode;
    n.Name = k.name;
    n.Path = "/" + k.name;
    n.Mode = 0644;
    n.State = "SYNCED";
    auto made = store_->CreateNode(n);
    ASSERT_TRUE(made);
    WriteBlob(made->Inode, "x");
    // Read raw: the client library would decode the percent escapes.
    testing::RawClient raw(port_);
    ASSERT_TRUE(raw.Send("GET /api/files/download?inode=" + std::to_string(made->Inode) +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(raw.ReadUntil("\r\n\r\n", std::chrono::seconds(30)));
    const std::string& head = raw.received();
    // The whole header must sit on one line ending in CRLF, so a CR LF inside the name cannot
    // start a header of its own.
    EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename=\"" + k.fallback + "\"; filename*=UTF-8''" +
                        k.encoded + "\r\n"),
              std::string::npos)
        << head;
  }
  auto cloud = MakeNode("/c.bin", false, "CLOUD_ONLY", "gid");
  ASSERT_TRUE(store_->MarkCloudOnly(cloud.Inode));
  auto a = Call("GET", "/api/files/download?inode=" + std::to_string(cloud.Inode));
  EXPECT_EQ(a.status, 500);
  // A failed hydration answers 500 with its message behind "hydration failed: ".
  EXPECT_EQ(a.json["error"], "hydration failed: cloud gone");
}

// Checks pin, evict, restore, hydrate and delete, and how each maps an engine or drive failure to
// a status.
TEST_F(FilesHandlerTest, PerFileActions) {
  // Both engine calls are made to fail, to check which status each failure maps to.
  tiering_->onEvictNode = [](int64_t) -> base::Status { return base::Fail("file is pinned to stay local"); };
  tiering_->onRestoreMacFile = [](const base::Context&, int64_t) -> base::Status {
    return base::Fail("not an offloaded Mac file");
  };
  Start();
  auto docs = MakeNode("/docs", true);
  auto local = MakeNode("/docs/local.txt", false);
  auto synced = MakeNode("/synced.txt", false, "SYNCED", "gid-s");
  auto empty = MakeNode("/empty", true);

  auto a = Call("POST", "/api/files/" + std::to_string(local.Inode) + "/pin", R"({"pinned":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["pinned"], true);
  // The trailing slash is accepted, and a body that is not JSON unpins.
  a = Call("POST", "/api/files/" + std::to_string(local.Inode) + "/pin/", "not json");
  EXPECT_EQ(a.json["pinned"], false);

  a = Call("POST", "/api/files/" + std::to_string(synced.Inode) + "/evict");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.json["error"], "file is pinned to stay local");
  a = Call("POST", "/api/files/" + std::to_string(synced.Inode) + "/restore");
  // Evict failures answer 409 and restore failures answer 400.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json["error"], "not an offloaded Mac file");
  a = Call("POST", "/api/files/" + std::to_string(synced.Inode) + "/hydrate");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["inode"], synced.Inode);
  // Hydrating a missing node answers 404.
  EXPECT_EQ(Call("POST", "/api/files/999/hydrate").status, 404);

  // A local file leaves without a nudge; a file with a cloud copy nudges
  // the uploader, which carries out the queued cloud delete.
  a = Call("DELETE", "/api/files/" + std::to_string(local.Inode));
  ASSERT_EQ(a.status, 200) << a.body;
  // The answer is exactly {"deleted":true}.
  EXPECT_EQ(a.json, json({{"deleted", true}}));
  EXPECT_EQ(tiering_->uploads.load(), 0);
  a = Call("DELETE", "/api/files/" + std::to_string(synced.Inode));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(tiering_->uploads.load(), 1);
  // /docs can go now because local.txt, its only child, was deleted above.
  EXPECT_EQ(Call("DELETE", "/api/files/" + std::to_string(docs.Inode)).status, 200);
  EXPECT_EQ(Call("DELETE", "/api/files/" + std::to_string(empty.Inode)).status, 200);
  auto gone = drive_->Discarded();
  // Four discards, in request order; the second is the synced file.
  ASSERT_EQ(gone.size(), 4u);
  EXPECT_EQ(gone[1].Path, "/synced.txt");
  // The fake drive deletes the row itself, as Discard's contract says.
  EXPECT_FALSE(store_->GetNodeByInode(synced.Inode));

  // The drive's failure to keep the file answers 500 and keeps the row.
  auto keep = MakeNode("/keep.txt", false);
  // Makes the fake drive's Discard fail.
  drive_->discardError = "disk full";
  a = Call("DELETE", "/api/files/" + std::to_string(keep.Inode));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["error"], "disk full");
  // A failed discard keeps the row.
  EXPECT_TRUE(store_->GetNodeByInode(keep.Inode));
}

// Checks that the sync and evict actions run the engine's passes, report their counts, and stop on
// an upload failure.
TEST_F(FilesHandlerTest, SyncAndEvictNowRunThePasses) {
  std::atomic<bool> failUpload{false};
  tiering_->onUploadPass = [&](const base::Context&) {
    // A failing pass still reports a count of 1, yet its error decides the answer.
    return failUpload ? PassCount{1, base::Error("quota exceeded")} : PassCount{3, std::nullopt};
  };
  tiering_->onDriftSync = [](const base::Context&) { return PassCount{2, std::nullopt}; };
  tiering_->evictResult = EvictCount{4, 4096};
  Start();

  auto a = Call("POST", "/api/actions/sync");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, json({{"uploaded", 3}, {"synced", 2}}));
  a = Call("POST", "/api/actions/evict", R"({"force_all":true})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json, json({{"evicted_files", 4}, {"reclaimed_bytes", 4096}}));
  // force_all true runs one forced pass.
  EXPECT_EQ(tiering_->forcedEvictionPasses.load(), 1);
  a = Call("POST", "/api/actions/evict", "garbage");
  EXPECT_EQ(a.status, 200);
  // The "garbage" body runs an ordinary pass, so the forced count stays at 1.
  EXPECT_EQ(tiering_->forcedEvictionPasses.load(), 1);

  failUpload = true;
  a = Call("POST", "/api/actions/sync");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json["error"], "quota exceeded");
  a = Call("POST", "/api/actions/evict");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json["error"], "Cannot evict before cloud upload succeeds: quota exceeded");
  // Only the two earlier evict requests reached the eviction pass; the one whose upload failed did
  // not.
  EXPECT_EQ(tiering_->evictionPasses.load(), 2);
}

// Checks what the first seed makes and that a second seed makes nothing.
TEST_F(FilesHandlerTest, DemoSeedSeedsOnce) {
  Start();
  auto a = Call("POST", "/api/files/demo-seed");
  ASSERT_EQ(a.status, 200) << a.body;
  // All six samples are made.
  EXPECT_EQ(a.json, json({{"seeded", 6}}));
  EXPECT_EQ(tiering_->uploadPasses.load(), 1);
  // One upload pass, then the three samples marked for eviction are evicted.
  EXPECT_EQ(tiering_->Evicted().size(), 3u);

  auto welcome = store_->GetNodeByPath("/Welcome_to_Halvora.txt");
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(ReadBlob(welcome->Inode).starts_with("Welcome to Halvora!\n\n"));
  // The welcome file's size is the length of its text, not its KiB field.
  EXPECT_EQ(welcome->Size, static_cast<int64_t>(ReadBlob(welcome->Inode).size()));
  auto old = store_->GetNodeByPath("/Backups/Database_Snapshot_Q3.sql.gz");
  ASSERT_TRUE(old);
  // 1536 KiB is 1,572,864 bytes, all of them present in the blob.
  EXPECT_EQ(old->Size, 1536 * 1024);
  EXPECT_EQ(static_cast<int64_t>(ReadBlob(old->Inode).size()), old->Size);
  // Dated back 62 days, so the file is older than 61 days.
  EXPECT_LT(old->Mtime, std::time(nullptr) - 61 * 86400);

  a = Call("POST", "/api/files/demo-seed");
  // Every sample already exists, so nothing is made.
  EXPECT_EQ(a.json, json({{"seeded", 0}}));
}

}  // namespace
}  // namespace halvora::server
