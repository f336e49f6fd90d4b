// Uploads against the fake Google server: the one-request upload, the
// resumable protocol's chunking and Content-Range headers, and its recovery
// from dropped connections, partial chunks, 308 answers with and without a
// Range header, 429/5xx runs, a shrinking file and cancellation.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    auto reqs = fake_.Requests();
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
  auto reqs = fake_.Requests();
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
  EXPECT_EQ(fake_.Requests().size(), 1u) << "the one-request upload is left to the caller's next pass";
  EXPECT_FALSE(client_->UploadFile(base::Context::Background(), dir_ + "/missing", "m", "", "", nullptr));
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
