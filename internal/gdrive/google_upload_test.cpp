// Uploads against the fake Google server: the one-request upload, the
// resumable protocol's chunking and Content-Range headers, and its recovery
// from dropped connections, partial chunks, 308 answers with and without a
// Range header, 429/5xx runs, a shrinking file and cancellation; a file
// the account has no room for.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "gdrive/google_client.h"
#include "gdrive/testing/fake_google.h"

namespace halvora::gdrive {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::FakeGoogle;
using testing::SeenRequest;

constexpr int64_t MiB = 1024 * 1024;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("gdrive-upload");
    client_ = std::make_unique<Client>(dir_ + "/c/credentials.json", dir_ + "/c/token.json", fake_.Settings());
    auto st = testing::SignInWithFake(fake_, *client_);
    ASSERT_TRUE(st) << st.error().message();
    parent_ = fake_.AddFolder("Halvora");
    fake_.ClearRequests();
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A file of n bytes whose contents differ at every offset that matters.
  std::string Write(const std::string& name, int64_t n) {
    std::string data(static_cast<size_t>(n), '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(n);
    for (auto& c : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc).write(data.data(), n);
    return data;
  }

  // What the uploads sent, without the look-ups of the account's room.
  std::vector<SeenRequest> Sent() {
    std::vector<SeenRequest> out;
    for (auto& r : fake_.Requests())
      if (r.path != "/drive/v3/about") out.push_back(r);
    return out;
  }

  std::vector<SeenRequest> Chunks() {
    std::vector<SeenRequest> out;
    for (auto& r : fake_.Requests())
      if (r.method == "PUT" && r.contentRange.find('*') == std::string::npos) out.push_back(r);
    return out;
  }

  Result<UploadResult> Upload(const std::string& name, const std::string& existing = "",
                              const ProgressFn& progress = nullptr, const base::Context& ctx = base::Context::Background()) {
    return client_->UploadFile(ctx, dir_ + "/" + name, name, parent_, existing, progress);
  }

  void ExpectStored(const Result<UploadResult>& r, const std::string& data) { ExpectStoredIn(fake_, r, data); }
  static void ExpectStoredIn(FakeGoogle& fake, const Result<UploadResult>& r, const std::string& data) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->MD5Checksum, testing::MD5Hex(data));
    EXPECT_EQ(r->Size, static_cast<int64_t>(data.size()));
    auto f = fake.File(r->FileID);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->content == data) << "stored " << f->content.size() << " bytes";
  }

  FakeGoogle fake_;
  std::string dir_, parent_;
  std::unique_ptr<Client> client_;
};

TEST_F(UploadTest, SizeChoosesOneRequestOrResumable) {
  struct Case {
    int64_t size;
    bool resumable;
  } cases[] = {{0, false}, {5 * MiB, false}, {5 * MiB + 1, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    fake_.ClearRequests();
    std::string data = Write("f", k.size);
    std::pair<int64_t, int64_t> last{-1, -1};
    auto r = Upload("f", "", [&](int64_t d, int64_t t) { last = {d, t}; });
    ExpectStored(r, data);
    EXPECT_EQ(fake_.File(r->FileID)->name, "f");
    EXPECT_EQ(fake_.File(r->FileID)->parents, std::vector<std::string>{parent_});
    EXPECT_EQ(last, std::make_pair(k.size, k.size));
    auto reqs = Sent();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/upload/drive/v3/files");
    EXPECT_EQ(reqs[0].params.find("uploadType")->second, k.resumable ? "resumable" : "multipart");
    EXPECT_EQ(reqs.size(), k.resumable ? 2u : 1u);
  }
}

TEST_F(UploadTest, TwentyMiBGoesInThreeChunks) {
  std::string data = Write("big", 20 * MiB);
  auto r = Upload("big");
  ExpectStored(r, data);
  auto chunks = Chunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].contentRange, "bytes 0-8388607/20971520");
  EXPECT_EQ(chunks[1].contentRange, "bytes 8388608-16777215/20971520");
  EXPECT_EQ(chunks[2].contentRange, "bytes 16777216-20971519/20971520");
  EXPECT_EQ(chunks[2].bodySize, 4194304u);
  EXPECT_TRUE(fake_.Sleeps().empty());
}

TEST_F(UploadTest, ReplacingAFileKeepsItsIdAndPlace) {
  for (int64_t size : {int64_t(1000), 6 * MiB}) {
    SCOPED_TRACE(size);
    std::string id = fake_.AddFile("old", parent_, "old contents");
    std::string data = Write("new", size);
    auto r = Upload("new", id);
    ExpectStored(r, data);
    EXPECT_EQ(r->FileID, id);
    EXPECT_EQ(fake_.File(id)->name, "new");
    EXPECT_EQ(fake_.File(id)->parents, std::vector<std::string>{parent_});
  }
  auto reqs = Sent();
  EXPECT_EQ(reqs[0].method, "PATCH");
}

TEST_F(UploadTest, ExpiredTokenMidUploadSendsTheWholeBodyAgain) {
  for (int64_t size : {int64_t(300 * 1024), 9 * MiB}) {
    SCOPED_TRACE(size);
    std::string data = Write("t", size);
    fake_.ExpireAccessTokens();
    ExpectStored(Upload("t"), data);
  }
}

TEST_F(UploadTest, ResumesAfterAConnectionDropsMidChunk) {
  std::string data = Write("big", 20 * MiB);
  // The second chunk: the server keeps 4 MiB of it, then the line goes dead.
  fake_.AddFault({.method = "PUT", .drop = true, .keepBytes = 4 * MiB, .onlyChunks = true, .skip = 1});
  auto r = Upload("big");
  ExpectStored(r, data);
  EXPECT_EQ(fake_.Sleeps(), std::vector<std::chrono::milliseconds>{2s});
  auto chunks = Chunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].contentRange, "bytes 8388608-16777215/20971520");
  EXPECT_EQ(chunks[2].contentRange, "bytes 12582912-20971519/20971520") << "resumed where the server stopped";
  EXPECT_EQ(fake_.SessionCount(), 1) << "one session for the whole upload";
}

TEST_F(UploadTest, PartialChunkAcknowledgedByRange) {
  std::string data = Write("big", 20 * MiB);
  fake_.AddFault({.method = "PUT", .status = 308, .keepBytes = 4 * MiB, .onlyChunks = true});
  auto r = Upload("big");
  ExpectStored(r, data);
  auto chunks = Chunks();
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].contentRange, "bytes 4194304-12582911/20971520") << "read again from the file at 4 MiB";
  EXPECT_TRUE(fake_.Sleeps().empty());
}

TEST_F(UploadTest, A308WithoutRangeMeansNothingWasStored) {
  std::string data = Write("big", 20 * MiB);
  fake_.AddFault({.method = "PUT", .status = 308, .keepBytes = 0, .onlyChunks = true});
  auto r = Upload("big");
  ExpectStored(r, data);
  auto chunks = Chunks();
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].contentRange, "bytes 0-8388607/20971520");
  EXPECT_EQ(chunks[1].contentRange, "bytes 0-8388607/20971520") << "sent again from the start";

  // After a failure, the server's 308 without Range to the status query also
  // means start again from 0.
  fake_.ClearRequests();
  fake_.AddFault({.method = "PUT", .status = 503, .onlyChunks = true});
  ExpectStored(Upload("big"), data);
  chunks = Chunks();
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].contentRange, "bytes 0-8388607/20971520");
}

TEST_F(UploadTest, BacksOffOnFailuresAndGivesUpAfterFiveInARow) {
  using Waits = std::vector<std::chrono::milliseconds>;
  std::string data = Write("big", 6 * MiB);
  // The waits of the next upload only.
  auto waitsOf = [&](auto&& upload) {
    size_t before = fake_.Sleeps().size();
    upload();
    auto all = fake_.Sleeps();
    return Waits(all.begin() + static_cast<long>(before), all.end());
  };

  fake_.AddFault({.method = "PUT", .status = 503, .onlyChunks = true, .times = 5});
  EXPECT_EQ(waitsOf([&] { ExpectStored(Upload("big"), data); }), (Waits{2s, 4s, 8s, 16s, 32s}));

  fake_.AddFault({.method = "PUT", .status = 503, .onlyChunks = true, .times = 6});
  Result<UploadResult> r;
  EXPECT_EQ(waitsOf([&] { r = Upload("big"); }), (Waits{2s, 4s, 8s, 16s, 32s}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("resumable upload failed after 5 retries: HTTP 503: {\"error\""))
      << r.error().message();

  fake_.AddFault({.method = "PUT", .status = 429, .onlyChunks = true});
  EXPECT_EQ(waitsOf([&] { ExpectStored(Upload("big"), data); }), Waits{2s});

  // Dropped connections count the same way, with the transport error named.
  fake_.AddFault({.method = "PUT", .drop = true, .onlyChunks = true, .times = 6});
  Result<UploadResult> dropped;
  waitsOf([&] { dropped = Upload("big"); });
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().message().starts_with("resumable upload failed after 5 retries: PUT "))
      << dropped.error().message();

  // Failures with an accepted chunk between them are not "in a row": three
  // on the first chunk, then three on the second, and the upload finishes.
  std::string two = Write("two", 9 * MiB);
  fake_.AddFault({.method = "PUT", .status = 500, .onlyChunks = true, .times = 3});
  fake_.AddFault({.method = "PUT", .status = 500, .onlyChunks = true, .skip = 1, .times = 3});
  EXPECT_EQ(waitsOf([&] { ExpectStored(Upload("two"), two); }), (Waits{2s, 4s, 8s, 2s, 4s, 8s}));
}

TEST_F(UploadTest, AnUploadThatStopsAdvancingGivesUp) {
  std::string data = Write("big", 20 * MiB);
  fake_.SetRangeOn308(false);  // every 308 now says "nothing stored"
  auto r = Upload("big");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("resumable upload stopped advancing")) << r.error().message();
  EXPECT_LE(Chunks().size(), 10u);
}

TEST_F(UploadTest, AFileThatShrinksMidUploadFailsWithConsistentHeaders) {
  std::string data = Write("big", 20 * MiB);
  std::string path = dir_ + "/big";
  bool cut = false;
  auto r = Upload("big", "", [&](int64_t done, int64_t) {
    if (!cut && done >= 8 * MiB) {
      cut = true;
      EXPECT_EQ(::truncate(path.c_str(), 10 * MiB), 0);
    }
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("shrank"), std::string::npos) << r.error().message();
  for (const auto& c : Chunks()) {
    long long a = 0, b = 0, t = 0;
    ASSERT_EQ(std::sscanf(c.contentRange.c_str(), "bytes %lld-%lld/%lld", &a, &b, &t), 3);
    EXPECT_EQ(static_cast<size_t>(b - a + 1), c.bodySize) << c.contentRange;
    EXPECT_EQ(c.status, 308) << c.contentRange;
  }
}

TEST_F(UploadTest, SessionStartAndChunkRefusals) {
  std::string data = Write("big", 6 * MiB);
  struct Case {
    Fault fault;
    std::string want;
  } cases[] = {
      {{.method = "POST", .pathPrefix = "/upload/", .status = 500}, "resumable init failed with HTTP 500"},
      {{.method = "POST", .pathPrefix = "/upload/", .drop = true}, "initiate resumable session: POST "},
      {{.method = "POST", .pathPrefix = "/upload/", .status = 200}, "missing Location header in resumable init response"},
      {{.method = "PUT", .status = 403, .onlyChunks = true}, "resumable chunk failed with HTTP 403: {\"error\""},
  };
  for (const auto& k : cases) {
    fake_.AddFault(k.fault);
    auto r = Upload("big");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(k.want)) << r.error().message();
  }
  EXPECT_TRUE(fake_.Sleeps().empty()) << "none of these is retried";

  Write("small", 100);
  fake_.AddFault({.method = "POST", .pathPrefix = "/upload/", .status = 503});
  fake_.ClearRequests();
  EXPECT_FALSE(Upload("small"));
  EXPECT_EQ(Sent().size(), 1u) << "the one-request upload is left to the caller's next pass";
  EXPECT_FALSE(client_->UploadFile(base::Context::Background(), dir_ + "/missing", "m", "", "", nullptr));
}

// A client whose clock the test moves, signed in to the same fake.
struct ClockedClient {
  SystemTime at = std::chrono::system_clock::now();
  std::unique_ptr<Client> client;
};
std::unique_ptr<ClockedClient> SignInClocked(FakeGoogle& fake, const std::string& dir) {
  auto c = std::make_unique<ClockedClient>();
  GoogleSettings s = fake.Settings();
  s.Now = [at = &c->at] { return *at; };
  c->client = std::make_unique<Client>(dir + "/credentials.json", dir + "/token.json", s);
  auto st = testing::SignInWithFake(fake, *c->client);
  EXPECT_TRUE(st) << st.error().message();
  return c;
}

// A file larger than the account's free room is refused before any of it
// is sent, in one request or the resumable way, and says how much it needs
// and how much is free; an account without a limit takes any size.
TEST_F(UploadTest, AFileLargerThanTheAccountsRoomIsRefusedBeforeSending) {
  constexpr int64_t kUsed = 3LL << 30;
  auto c = SignInClocked(fake_, dir_ + "/clocked");
  struct Case {
    const char* name;
    std::optional<int64_t> limit;
    int64_t size;
    std::string refusal;  // empty: it goes
  } cases[] = {
      {"fits", kUsed + 10 * MiB, 6 * MiB, ""},
      {"one request past the room", kUsed + MiB, 2 * MiB,
       "no room in Google Drive: the file needs 2.1 MB and 1.0 MB are free"},
      {"resumable past the room", kUsed + MiB, 6 * MiB,
       "no room in Google Drive: the file needs 6.3 MB and 1.0 MB are free"},
      {"full account", kUsed - MiB, 100, "no room in Google Drive: the file needs 100 bytes and 0 bytes are free"},
      {"no limit", std::nullopt, 6 * MiB, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Past the time the room last asked for stands.
    c->at += Client::kRoomMemory;
    fake_.SetQuota(k.limit, kUsed);
    std::string data = Write("f", k.size);
    fake_.ClearRequests();
    auto r = c->client->UploadFile(base::Context::Background(), dir_ + "/f", "f", parent_, "", nullptr);
    if (k.refusal.empty()) {
      ExpectStored(r, data);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kNoSpace);
    EXPECT_EQ(r.error().message(), k.refusal);
    EXPECT_TRUE(Sent().empty()) << Sent()[0].path;
  }
}

// The room asked for stands for a while, uploads that fit it taking from
// it, so a run of files costs one look-up; a file it does not fit asks
// afresh. Google's own refusal of a file over the quota (the room shrank
// since it was asked) is a wait for room too, at the session's start or at
// a chunk, and not retried.
TEST_F(UploadTest, TheRoomAskedForStandsAndGooglesOwnRefusalIsNoRoom) {
  constexpr int64_t kUsed = 3LL << 30;
  auto c = SignInClocked(fake_, dir_ + "/clocked");
  auto upload = [&](const std::string& name) {
    return c->client->UploadFile(base::Context::Background(), dir_ + "/" + name, name, parent_, "", nullptr);
  };
  auto lookUps = [&] {
    int n = 0;
    for (const auto& r : fake_.Requests()) n += r.path == "/drive/v3/about";
    return n;
  };
  fake_.SetQuota(kUsed + 13 * MiB, kUsed);
  std::string a = Write("a", 6 * MiB), b = Write("b", 6 * MiB), third = Write("third", 6 * MiB);
  fake_.ClearRequests();
  ExpectStored(upload("a"), a);
  ExpectStored(upload("b"), b);
  EXPECT_EQ(lookUps(), 1);
  // The two took 12 of the 13 MiB the room was, as Google counts too: a
  // third is asked about, and refused.
  fake_.SetQuota(kUsed + 13 * MiB, kUsed + 12 * MiB);
  auto r = upload("third");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kNoSpace) << r.error().message();
  EXPECT_EQ(lookUps(), 2);

  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"at the session's start",
       {.method = "POST", .pathPrefix = "/upload/", .status = 403, .reason = "storageQuotaExceeded"}},
      {"at a chunk", {.method = "PUT", .status = 403, .reason = "storageQuotaExceeded", .onlyChunks = true}},
      {"in one request", {.method = "POST", .pathPrefix = "/upload/", .status = 403, .reason = "storageQuotaExceeded"}},
  };
  fake_.SetQuota(15LL << 30, kUsed);
  c->at += Client::kRoomMemory;
  ExpectStored(upload("third"), third);  // the room is asked afresh and remembered
  std::string small = Write("small", 1000);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.ClearRequests();
    fake_.AddFault(k.fault);
    auto refused = upload(std::string(k.name) == "in one request" ? "small" : "third");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::kNoSpace) << refused.error().message();
    EXPECT_TRUE(refused.error().message().starts_with("no room in Google Drive: the file needs ")) << refused.error().message();
    EXPECT_NE(refused.error().message().find("storageQuotaExceeded"), std::string::npos) << refused.error().message();
    EXPECT_EQ(lookUps(), 0) << "the room remembered stands";
    EXPECT_LE(Chunks().size(), 1u);
  }
  EXPECT_TRUE(fake_.Sleeps().empty()) << "a full account is not retried here";
}

TEST_F(UploadTest, CancellingStopsTheUploadPromptly) {
  Write("big", 20 * MiB);
  std::stop_source stop;
  auto ctx = base::Context::Background().WithStop(stop.get_token());
  auto r = Upload("big", "", [&](int64_t done, int64_t) {
    if (done > 9 * MiB) stop.request_stop();
  }, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled) << r.error().message();
  EXPECT_TRUE(fake_.Sleeps().empty());
}

// Google's own Python client against the fake: the session start, 1 MiB
// chunks, and a chunk the server keeps only part of (the client must resume
// from the Range the fake answers). If the fake only understood our client,
// this is where it would show.
TEST_F(UploadTest, GooglesPythonClientUploadsToTheFake) {
  const std::string python = "/usr/bin/python3";
  auto runner = cmdrun::DefaultRunner();
  auto probe = runner->Run({.argv = {python, "-c", "import googleapiclient.http, httplib2"},
                            .timeout = std::chrono::seconds(20)});
  if (!probe || !probe->ok()) GTEST_SKIP() << "python3-googleapi is not installed";

  std::string token = nlohmann::json::parse(*base::ReadFile(dir_ + "/c/token.json"))["access_token"];
  std::string data = Write("py.bin", 3 * MiB + 12345);
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial);
    fake_.ClearRequests();
    if (partial) {
      fake_.AddFault({.method = "PUT", .status = 308, .keepBytes = 512 * 1024, .onlyChunks = true, .skip = 1});
    }
    auto out = runner->Run({.argv = {python, std::string(GDRIVE_TESTING_DIR) + "/resumable_upload.py", fake_.BaseURL(),
                                     token, dir_ + "/py.bin", "py.bin"},
                            .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->ok()) << out->err;
    auto answer = nlohmann::json::parse(out->out);
    EXPECT_EQ(answer["md5Checksum"], testing::MD5Hex(data));
    EXPECT_EQ(answer["size"], std::to_string(data.size())) << "sizes travel as strings";
    EXPECT_EQ(fake_.File(answer["id"])->content.size(), data.size());
    auto chunks = Chunks();
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[2].contentRange, (partial ? "bytes 1572864-2621439/" : "bytes 2097152-3145727/") +
                                          std::to_string(data.size()));
  }
}

}  // namespace
}  // namespace halvora::gdrive
