// The Drive operations against the fake Google server: quota, the root
// folder and its query escaping, downloads and ranges, trash, restore and
// purge, share links, moves, the change feed and folder listings.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "base/files.h"
#include "gdrive/google_client.h"
#include "gdrive/testing/fake_google.h"

namespace halvora::gdrive {
namespace {

using namespace std::chrono_literals;
using testing::FakeGoogle;
using testing::SeenRequest;

const auto bg = base::Context::Background();

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("gdrive-ops");
    settings_ = fake_.Settings();
    // The clock is pinned at 1800000000 seconds past the epoch. The change-feed test expects this
    // value as the time an unreadable modifiedTime falls back to.
    settings_.Now = [] { return SystemTime(std::chrono::seconds(1800000000)); };
    // The credentials and token paths sit under the temp directory, so each test's sign-in state
    // starts empty and TearDown removes it.
    client_ = std::make_unique<Client>(dir_ + "/c/credentials.json", dir_ + "/c/token.json", settings_);
    auto st = testing::SignInWithFake(fake_, *client_);
    ASSERT_TRUE(st) << st.error().message();
    // Sign-in traffic is dropped from the log here, so tests that count requests see only the
    // requests they cause.
    fake_.ClearRequests();
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Filters the fake's request log by exact HTTP method and by path prefix. The arrival order is
  // kept, because tests index into the result.
  std::vector<SeenRequest> Requests(const std::string& method, const std::string& prefix) {
    std::vector<SeenRequest> out;
    for (auto& r : fake_.Requests())
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }

  FakeGoogle fake_;
  GoogleSettings settings_;
  std::string dir_;
  std::unique_ptr<Client> client_;
};

// After Disconnect, each Drive operation must refuse locally with the same message and send
// nothing to the server.
TEST_F(DriveTest, SignedOutEveryOperationFailsWithoutARequest) {
  ASSERT_TRUE(client_->Disconnect());
  fake_.ClearRequests();
  Client& c = *client_;
  std::vector<std::pair<const char*, base::Status>> calls;
  // Turns each call's result, whatever its value type, into a plain Status, so that all fourteen
  // calls can be checked in one loop.
  auto add = [&](const char* what, auto r) { calls.emplace_back(what, r ? base::Status{} : base::Fail(r.error())); };
  add("quota", c.StorageQuota(bg));
  add("root", c.EnsureRootFolder(bg, "Halvora"));
  add("folder", c.CreateFolder(bg, "x", ""));
  add("upload", c.UploadFile(bg, "/etc/hostname", "n", "", "", nullptr));
  add("download", c.DownloadFile(bg, "id", dir_ + "/d", nullptr));
  add("range", c.DownloadRange(bg, "id", 0, 1));
  add("delete", c.DeleteFile(bg, "id"));
  add("restore", c.RestoreFile(bg, "id"));
  add("purge", c.PurgeFile(bg, "id"));
  add("share", c.ShareLink(bg, "id", true));
  add("move", c.MoveRenameFile(bg, "id", "p", "n"));
  add("token", c.GetStartPageToken(bg));
  add("changes", c.ListChanges(bg, "1"));
  add("list", c.ListFolderFiles(bg, "id"));
  for (auto& [what, st] : calls) {
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().message(), "google drive not authenticated") << what;
  }
  // The empty log shows that no request went out. The missing download path shows that the
  // destination was not created before sign-in was checked.
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/d"));
}

TEST_F(DriveTest, QuotaReadsGoogle64BitStrings) {
  const int64_t maxFree = std::numeric_limits<int64_t>::max();
  // In the first case the limit is 2 TiB and 20 GiB is used (2<<40 and 5<<32), so free is limit
  // minus usage. With a limit of 100 and 250 used, free is clamped to 0. With no limit, the limit
  // reads 0 and free is INT64_MAX minus usage.
  struct Case {
    std::optional<int64_t> limit;
    int64_t usage;
    int64_t wantLimit, wantFree;
  } cases[] = {
      {int64_t(2) << 40, int64_t(5) << 32, int64_t(2) << 40, (int64_t(2) << 40) - (int64_t(5) << 32)},
      {100, 250, 100, 0},                               // over quota: never negative
      {std::nullopt, 1000, 0, maxFree - 1000},          // unlimited storage is not full
  };
  for (const auto& k : cases) {
    fake_.SetQuota(k.limit, k.usage);
    auto q = client_->StorageQuota(bg);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->LimitBytes, k.wantLimit);
    EXPECT_EQ(q->UsedBytes, k.usage);
    EXPECT_EQ(q->FreeBytes, k.wantFree);
    EXPECT_EQ(q->UserEmail, "someone@example.com");
    EXPECT_EQ(q->Provider, "gdrive");
  }
  // A failing about request must carry its HTTP status in the error text.
  fake_.SetAboutFails(403);
  auto bad = client_->StorageQuota(bg);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("403"), std::string::npos);
}

TEST_F(DriveTest, RootFolderIsFoundByAnEscapedNameOrCreated) {
  // Names with the query language's two special characters; the fake refuses
  // any literal Google would refuse.
  for (std::string name : {"Halvora", "Bob's Drive", "back\\slash", "it\\'s"}) {
    SCOPED_TRACE(name);
    // Each round adds a top-level folder with the name, plus a folder of the same name nested
    // inside another folder. Only the top-level one may be returned.
    std::string existing = fake_.AddFolder(name);
    fake_.AddFolder(name, fake_.AddFolder("elsewhere"));  // same name, not top level
    auto id = client_->EnsureRootFolder(bg, name);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, existing);
  }
  // With no match, the client creates the folder under the Drive root with the folder MIME type.
  auto made = client_->EnsureRootFolder(bg, "Brand New");
  ASSERT_TRUE(made) << made.error().message();
  auto f = fake_.File(*made);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "Brand New");
  EXPECT_EQ(f->mimeType, kFolderMimeType);
  EXPECT_EQ(f->parents, std::vector<std::string>{FakeGoogle::kRootID});
  // A trashed folder of that name does not count.
  fake_.Update(*made, [](testing::FakeFile& ff) { ff.trashed = true; });
  // Once the folder is trashed, the next call creates a new one, so the ID returned differs.
  auto again = client_->EnsureRootFolder(bg, "Brand New");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *made);
}

// An empty parent places the folder at the Drive root. An unknown parent ID fails rather than
// falling back to the root.
TEST_F(DriveTest, CreateFolderWithAndWithoutParent) {
  std::string parent = fake_.AddFolder("p");
  auto inside = client_->CreateFolder(bg, "child", parent);
  auto top = client_->CreateFolder(bg, "top", "");
  ASSERT_TRUE(inside && top);
  EXPECT_EQ(fake_.File(*inside)->parents, std::vector<std::string>{parent});
  EXPECT_EQ(fake_.File(*top)->parents, std::vector<std::string>{FakeGoogle::kRootID});
  EXPECT_FALSE(client_->CreateFolder(bg, "orphan", "no-such-parent"));
}

TEST_F(DriveTest, DownloadWritesTheFileAndReportsProgress) {
  std::string content(600 * 1024, 'x');
  // Each byte is i*7 truncated to a char. A misordered or lost chunk therefore changes the content
  // compared below.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::string id = fake_.AddFile("a.bin", FakeGoogle::kRootID, content);
  // The destination's parent directories do not exist yet, so the download must create them.
  std::string dest = dir_ + "/deep/er/a.bin.part";
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto st = client_->DownloadFile(bg, id, dest, [&](int64_t d, int64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*base::ReadFile(dest), content);
  ASSERT_FALSE(progress.empty());
  // The last progress report must give both done and total as the full size, 614400 bytes.
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(content.size()), int64_t(content.size())));

  // Missing file: the API's not-found error, and no destination left behind.
  std::string none = dir_ + "/none/x";
  auto missing = client_->DownloadFile(bg, "no-such-id", none, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), base::ErrorKind::kNotFound);
  EXPECT_FALSE(std::filesystem::exists(none));

  // An empty file still makes an empty destination.
  std::string empty = fake_.AddFile("e", FakeGoogle::kRootID, "");
  ASSERT_TRUE(client_->DownloadFile(bg, empty, dir_ + "/e", nullptr));
  EXPECT_EQ(*base::ReadFile(dir_ + "/e"), "");

  // A connection cut mid-transfer is an error, not a short file reported as done.
  fake_.AddFault({.method = "GET", .pathPrefix = "/drive/v3/files/" + id, .drop = true});
  EXPECT_FALSE(client_->DownloadFile(bg, id, dir_ + "/cut", nullptr));
}

TEST_F(DriveTest, RangeDownloadReturnsExactlyTheRange) {
  std::string content;
  // The content is a to z repeated, 100000 bytes in all.
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::string id = fake_.AddFile("r", FakeGoogle::kRootID, content);
  // The third case asks for 100 bytes from offset 99990. That runs past the 100000-byte end, so
  // only the last 10 bytes come back.
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {
      {0, 10, content.substr(0, 10)},
      {4242, 5000, content.substr(4242, 5000)},
      {99990, 100, content.substr(99990)},  // crosses the end
  };
  // Every case runs against a server that honours Range and one that ignores it. In the second,
  // the client must cut the range out of the whole body itself.
  for (bool ignoring : {false, true}) {
    // A server that ignores Range answers 200 with the whole file.
    fake_.SetIgnoreRange(ignoring);
    for (const auto& k : cases) {
      auto got = client_->DownloadRange(bg, id, k.off, k.len);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, k.want) << "offset " << k.off << " ignoring " << ignoring;
    }
  }
  fake_.SetIgnoreRange(false);
  // Requests stay in order, so range[1] is the second case's GET. Offset 4242 with length 5000
  // gives the inclusive end 4242+5000-1 = 9241.
  auto range = Requests("GET", "/drive/v3/files/" + id);
  ASSERT_FALSE(range.empty());
  EXPECT_EQ(range[1].range, "bytes=4242-9241");
  // An offset past the end fails, with status 416 in the message.
  auto past = client_->DownloadRange(bg, id, 200000, 10);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "range download HTTP 416");
}

TEST_F(DriveTest, TrashRestoreAndPurge) {
  std::string id = fake_.AddFile("t", FakeGoogle::kRootID, "data");
  ASSERT_TRUE(client_->DeleteFile(bg, id));
  EXPECT_TRUE(fake_.File(id)->trashed);
  ASSERT_TRUE(client_->RestoreFile(bg, id));
  EXPECT_FALSE(fake_.File(id)->trashed) << "false is sent, not left out";
  ASSERT_TRUE(client_->PurgeFile(bg, id));
  EXPECT_FALSE(fake_.File(id));

  // After the purge the file is gone. Trashing or purging it again counts as success, while
  // restoring it is a not-found error.
  EXPECT_TRUE(client_->DeleteFile(bg, id)) << "trashing a file that is gone";
  EXPECT_TRUE(client_->PurgeFile(bg, id)) << "purging a file that is gone";
  auto restore = client_->RestoreFile(bg, id);
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().kind(), base::ErrorKind::kNotFound);

  // A 503 on the PATCH that trashes a file makes DeleteFile fail.
  fake_.AddFault({.method = "PATCH", .pathPrefix = "/drive/v3/files/", .status = 503});
  EXPECT_FALSE(client_->DeleteFile(bg, fake_.AddFile("u", FakeGoogle::kRootID, "x")));
}

// Many deletes go as the parts of one batch request, and each part stands
// on its own: one the server fails, or turns away for its rate, fails alone;
// a file already gone counts as trashed; the rest are trashed.
TEST_F(DriveTest, DeleteFilesSendsOneBatchAndAnswersEachPart) {
  // The batch holds six real files plus one ID the server does not have. Faults make index 2
  // answer 503 and index 4 answer 403.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(fake_.AddFile("b" + std::to_string(i), FakeGoogle::kRootID, "x"));
  ids.push_back("gone-id");
  fake_.AddFault({.method = "PATCH", .pathPrefix = "/drive/v3/files/" + ids[2], .status = 503});
  fake_.AddFault({.method = "PATCH", .pathPrefix = "/drive/v3/files/" + ids[4], .status = 403,
                  .headers = {}});
  fake_.ClearRequests();

  auto answers = client_->DeleteFiles(bg, ids);
  ASSERT_EQ(answers.size(), ids.size());
  ASSERT_EQ(Requests("POST", "/batch/drive/v3").size(), 1u) << "one request for the lot";
  int parts = 0;
  // Each logged request carries batchPart. Summing them counts the parts inside the one batch,
  // which must equal the seven IDs.
  for (const auto& r : fake_.Requests()) parts += r.batchPart;
  EXPECT_EQ(parts, static_cast<int>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    if (i == 2 || i == 4) {
      ASSERT_FALSE(answers[i]);
      EXPECT_FALSE(fake_.File(ids[i])->trashed);
      continue;
    }
    EXPECT_TRUE(answers[i]) << answers[i].error().message();
    // The gone ID has no fake file, so the trashed flag is checked only for files that exist.
    if (auto f = fake_.File(ids[i])) EXPECT_TRUE(f->trashed);
  }
  // A busy server is a wait; the other refusal is not (the fake's 403 is
  // a plain backend refusal, not a rate limit).
  EXPECT_EQ(answers[2].error().kind(), base::ErrorKind::kUnavailable);
  EXPECT_NE(answers[4].error().kind(), base::ErrorKind::kUnavailable);

  // Past the rate limit each call is turned away on its own, as Google's
  // per-user limit does.
  fake_.SetRateLimit(2, 1h);
  // With a limit of two calls per hour, exactly two of these four parts are trashed. The other two
  // fail as unavailable and name rateLimitExceeded.
  std::vector<std::string> more;
  for (int i = 0; i < 4; ++i) more.push_back(fake_.AddFile("r" + std::to_string(i), FakeGoogle::kRootID, "x"));
  answers = client_->DeleteFiles(bg, more);
  ASSERT_EQ(answers.size(), more.size());
  int trashed = 0;
  for (size_t i = 0; i < more.size(); ++i) {
    if (answers[i]) {
      ++trashed;
      EXPECT_TRUE(fake_.File(more[i])->trashed);
    } else {
      EXPECT_EQ(answers[i].error().kind(), base::ErrorKind::kUnavailable) << answers[i].error().message();
      EXPECT_NE(answers[i].error().message().find("rateLimitExceeded"), std::string::npos);
      EXPECT_FALSE(fake_.File(more[i])->trashed);
    }
  }
  EXPECT_EQ(trashed, 2);

  // The whole batch refused: every part fails with it.
  fake_.SetRateLimit(0);
  fake_.AddFault({.method = "POST", .pathPrefix = "/batch/drive/v3", .status = 500});
  answers = client_->DeleteFiles(bg, more);
  ASSERT_EQ(answers.size(), more.size());
  for (const auto& a : answers) EXPECT_FALSE(a);
}

TEST_F(DriveTest, ShareLink) {
  std::string id = fake_.AddFile("s", FakeGoogle::kRootID, "x");
  auto priv = client_->ShareLink(bg, id, false);
  ASSERT_TRUE(priv);
  // A private link is the file's webViewLink, and it adds no permission.
  EXPECT_EQ(*priv, fake_.BaseURL() + "/web/file/d/" + id + "/view");
  EXPECT_TRUE(fake_.File(id)->permissions.empty());

  auto pub = client_->ShareLink(bg, id, true);
  ASSERT_TRUE(pub);
  // Public sharing adds one permission: anyone, as reader.
  EXPECT_EQ(fake_.File(id)->permissions, std::vector<std::string>{"anyone:reader"});

  // Without a webViewLink, the client builds the link from settings_.DriveWebBase and the file ID.
  fake_.Update(id, [](testing::FakeFile& f) { f.hasWebViewLink = false; });
  auto fallback = client_->ShareLink(bg, id, false);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, settings_.DriveWebBase + "/open?id=" + id);

  fake_.AddFault({.method = "POST", .pathPrefix = "/drive/v3/files/" + id + "/permissions", .status = 403});
  auto refused = client_->ShareLink(bg, id, true);
  ASSERT_FALSE(refused);
  // The prefix uses a typographic apostrophe, U+2019, so the match must use that same character.
  EXPECT_TRUE(refused.error().message().starts_with("couldn\u2019t turn on link sharing: ")) << refused.error().message();
}

TEST_F(DriveTest, MoveAndRename) {
  std::string a = fake_.AddFolder("a"), b = fake_.AddFolder("b"), c = fake_.AddFolder("c");
  std::string id = fake_.AddFile("f", a, "x");
  // The file starts with two parents, a and b.
  fake_.Update(id, [&](testing::FakeFile& f) { f.parents.push_back(b); });

  // An empty parent only renames, and both parents stay.
  ASSERT_TRUE(client_->MoveRenameFile(bg, id, "", "renamed"));
  EXPECT_EQ(fake_.File(id)->name, "renamed");
  EXPECT_EQ(fake_.File(id)->parents, (std::vector<std::string>{a, b}));

  // An empty name only moves, and c becomes the sole parent.
  ASSERT_TRUE(client_->MoveRenameFile(bg, id, c, ""));
  EXPECT_EQ(fake_.File(id)->name, "renamed");
  EXPECT_EQ(fake_.File(id)->parents, std::vector<std::string>{c}) << "every earlier parent is removed";

  // With both given, the name and the parent change together.
  ASSERT_TRUE(client_->MoveRenameFile(bg, id, a, "both"));
  EXPECT_EQ(fake_.File(id)->name, "both");
  EXPECT_EQ(fake_.File(id)->parents, std::vector<std::string>{a});

  EXPECT_FALSE(client_->MoveRenameFile(bg, "missing", a, "x"));
}

// A move that cannot read the parents the file has fails and sends
// nothing: the new parent added alone would leave the file in the folder
// it left, and that folder's trash would take it along.
TEST_F(DriveTest, MoveWhoseParentsCannotBeReadFailsAndChangesNothing) {
  std::string a = fake_.AddFolder("a"), b = fake_.AddFolder("b");
  std::string id = fake_.AddFile("f", a, "x");
  // GETs of this file answer 503 (the fault's times is 20), so the client cannot read the file's
  // current parents.
  fake_.AddFault({.method = "GET", .pathPrefix = "/drive/v3/files/" + id, .status = 503, .times = 20});

  auto moved = client_->MoveRenameFile(bg, id, b, "g");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), base::ErrorKind::kUnavailable) << "a busy server: the queue tries it again soon";
  // No PATCH was sent, and the name and parents are unchanged.
  EXPECT_TRUE(Requests("PATCH", "/drive/v3/files/").empty());
  EXPECT_EQ(fake_.File(id)->parents, std::vector<std::string>{a});
  EXPECT_EQ(fake_.File(id)->name, "f");

  // Once the fault is cleared, the same move succeeds.
  fake_.ClearFaults();
  ASSERT_TRUE(client_->MoveRenameFile(bg, id, b, "g"));
  EXPECT_EQ(fake_.File(id)->parents, std::vector<std::string>{b});
  EXPECT_EQ(fake_.File(id)->name, "g");
}

TEST_F(DriveTest, ChangeFeedPagesThroughEverything) {
  // Two changes per page forces the client to page.
  fake_.SetChangesPageSize(2);
  // An empty start token gives an empty result with no new token.
  auto empty = client_->ListChanges(bg, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Changes.empty());
  EXPECT_EQ(empty->NewStartToken, "");
  EXPECT_TRUE(fake_.Requests().empty()) << "no token, no request";

  auto start = client_->GetStartPageToken(bg);
  ASSERT_TRUE(start);
  // After the start token come these changes: a folder, two files, and then a trash and a purge of
  // f2.
  std::string dirID = fake_.AddFolder("d");
  std::string f1 = fake_.AddFile("one", dirID, "1234567");
  std::string f2 = fake_.AddFile("two", dirID, "x");
  fake_.Update(f1, [](testing::FakeFile& f) { f.modifiedTime = "last tuesday"; });
  ASSERT_TRUE(client_->DeleteFile(bg, f2));
  ASSERT_TRUE(client_->PurgeFile(bg, f2));

  auto batch = client_->ListChanges(bg, *start);
  ASSERT_TRUE(batch) << batch.error().message();
  // Five changes at two per page take three pages. Adding the start-token call gives four GETs of
  // /drive/v3/changes.
  ASSERT_EQ(batch->Changes.size(), 5u);
  const auto& ch = batch->Changes;
  EXPECT_EQ(ch[0].ID, dirID);
  EXPECT_TRUE(ch[0].IsDir);
  EXPECT_EQ(ch[1].ID, f1);
  EXPECT_EQ(ch[1].Name, "one");
  EXPECT_EQ(ch[1].ParentID, dirID);
  EXPECT_EQ(ch[1].Size, 7);
  EXPECT_EQ(ch[1].MD5Checksum, testing::MD5Hex("1234567"));
  EXPECT_EQ(ch[1].ModifiedAt, 1800000000) << "an unreadable time reads as now";
  EXPECT_FALSE(ch[1].Trashed);
  EXPECT_EQ(ch[0].ModifiedAt, 1767225601);
  // f2 was purged before the feed was read: every change of it is a removal.
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(ch[i].ID, f2);
    EXPECT_TRUE(ch[i].Trashed);
    EXPECT_EQ(ch[i].Name, "");
  }
  // The client hands back "5" as the token to resume from. Reading again from it finds nothing and
  // returns the same token.
  EXPECT_EQ(batch->NewStartToken, "5");
  EXPECT_EQ(Requests("GET", "/drive/v3/changes").size(), 4u) << "start token + three pages";

  auto none = client_->ListChanges(bg, batch->NewStartToken);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Changes.empty());
  EXPECT_EQ(none->NewStartToken, "5");

  fake_.AddFault({.method = "GET", .pathPrefix = "/drive/v3/changes", .status = 500});
  EXPECT_FALSE(client_->ListChanges(bg, *start)) << "a failed page fails the whole call";
}

TEST_F(DriveTest, FolderListingPagesAndSkipsTrash) {
  std::string d = fake_.AddFolder("big");
  std::string other = fake_.AddFolder("other");
  std::vector<std::string> ids;
  // 203 files at a page size of 200 need two pages. File 5 gets another folder as its first
  // parent, and file 7 is trashed.
  for (int i = 0; i < 203; ++i) {
    std::string id = fake_.AddFile("f" + std::to_string(i), d, "x");
    if (i == 5) fake_.Update(id, [&](testing::FakeFile& f) { f.parents.insert(f.parents.begin(), other); });
    ids.push_back(id);
  }
  fake_.Update(ids[7], [](testing::FakeFile& f) { f.trashed = true; });
  auto list = client_->ListFolderFiles(bg, d);
  ASSERT_TRUE(list) << list.error().message();
  // The 203 files minus the one trashed file leaves 202.
  ASSERT_EQ(list->size(), 202u);
  // Order is kept: index 5 is still ids[5], because the skipped file comes later, at index 7.
  EXPECT_EQ((*list)[5].ID, ids[5]);
  for (const auto& f : *list) {
    EXPECT_EQ(f.ParentID, d) << "the folder asked for, not the file's first parent";
    EXPECT_FALSE(f.Trashed);
    EXPECT_NE(f.ID, ids[7]);
  }
  auto pages = Requests("GET", "/drive/v3/files");
  ASSERT_EQ(pages.size(), 2u);
  // The client asks for 200 items per page, the most it needs here to fit all but 3 files in the
  // first page.
  EXPECT_EQ(pages[0].params.find("pageSize")->second, "200");
}

}  // namespace
}  // namespace halvora::gdrive
