// Which cloud each call of the router reaches, for both choices of the
// user: work on a copy goes where the copy is, new copies go to the choice.
#include "gdrive/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvora::gdrive {
namespace {

// Records "<op> <id> <second argument>" for every call.
class Recorder : public Provider {
 public:
  // The name doubles as the prefix of every id this fake hands out and as the Name() the router
  // reports.
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  std::vector<std::string> calls;
  bool signedIn = true;

  void Note(const std::string& op, const std::string& a = {}, const std::string& b = {}) {
    // Empty arguments still leave their separating spaces, so a call with no arguments records "op
    // " with two trailing spaces.
    calls.push_back(op + " " + a + " " + b);
  }
  Result<std::string> CreateFolder(const Context&, const std::string& name, const std::string& parent) override {
    Note("mkdir", name, parent);
    return name_ + "-dir";
  }
  Status DeleteFile(const Context&, const std::string& id) override {
    Note("delete", id);
    return {};
  }
  Status DownloadFile(const Context&, const std::string& id, const std::string&, const ProgressFn&) override {
    Note("download", id);
    return {};
  }
  Result<std::string> DownloadRange(const Context&, const std::string& id, int64_t, int64_t) override {
    Note("range", id);
    return std::string();
  }
  Result<std::string> EnsureRootFolder(const Context&, const std::string&) override {
    Note("root");
    return name_ + "-root";
  }
  // Not recorded: the tests only count calls that work on a copy or create one.
  Result<std::string> GetStartPageToken(const Context&) override { return name_; }
  bool IsAuthenticated() override { return signedIn; }
  // Mirrors the real clouds: only the one named "gdrive" can share, and only while signed in. That
  // lets the test check that the router asks the home cloud.
  bool CanShare() override { return name_ == "gdrive" && signedIn; }
  Result<ChangeBatch> ListChanges(const Context&, const std::string&) override { return ChangeBatch{}; }
  Result<std::vector<RemoteFile>> ListFolderFiles(const Context&, const std::string& id) override {
    Note("list", id);
    return std::vector<RemoteFile>{};
  }
  Status MoveRenameFile(const Context&, const std::string& id, const std::string& parent,
                        const std::string& name) override {
    Note("move", id, parent + "/" + name);
    return {};
  }
  std::string Name() override { return name_; }
  Status PurgeFile(const Context&, const std::string& id) override {
    Note("purge", id);
    return {};
  }
  Status RestoreFile(const Context&, const std::string& id) override {
    Note("restore", id);
    return {};
  }
  Result<std::string> ShareLink(const Context&, const std::string& id, bool) override {
    Note("share", id);
    return "link";
  }
  Result<QuotaInfo> StorageQuota(const Context&) override { return QuotaInfo{.Provider = name_}; }
  Result<UploadResult> UploadFile(const Context&, const std::string&, const std::string& name,
                                  const std::string& parent, const std::string& existing, const ProgressFn&) override {
    Note("upload", name, parent + "|" + existing);
    return UploadResult{.FileID = name_ + "-file"};
  }
  std::string UserEmail() override { return name_ + "@example.test"; }

 private:
  std::string name_;
};

// Both user choices run through the same checks, and SCOPED_TRACE names the failing mode.
TEST(RouterTest, CopiesAreWorkedOnWhereTheyLiveAndNewOnesGoToTheChoice) {
  const Context ctx;
  for (const char* mode : {"gdrive", "simulated"}) {
    SCOPED_TRACE(mode);
    auto google = std::make_shared<Recorder>("gdrive");
    auto sandbox = std::make_shared<Recorder>("simulated");
    auto p = ActiveProvider(mode, google, sandbox);
    // The cloud that should receive new copies for this mode.
    Recorder& home = std::string(mode) == "gdrive" ? *google : *sandbox;
    // The router reports the home cloud's name, which equals the mode string here.
    EXPECT_EQ(p->Name(), mode);

    // One id of each shape. "sim-file-1" must reach the sandbox and "1AbCgoogleId" must reach
    // Google, whichever cloud is home.
    for (const std::string& id : {std::string("sim-file-1"), std::string("1AbCgoogleId")}) {
      const bool inSandbox = id.starts_with("sim-");
      Recorder& holder = inSandbox ? *sandbox : *google;
      // Only the holder's log is cleared and counted. Calls routed to the wrong cloud would leave
      // the holder short of 7.
      holder.calls.clear();
      ASSERT_TRUE(p->DownloadFile(ctx, id, "/nowhere", nullptr));
      ASSERT_TRUE(p->DownloadRange(ctx, id, 0, 1));
      ASSERT_TRUE(p->DeleteFile(ctx, id));
      ASSERT_TRUE(p->RestoreFile(ctx, id));
      ASSERT_TRUE(p->PurgeFile(ctx, id));
      ASSERT_TRUE(p->ShareLink(ctx, id, false));
      ASSERT_TRUE(p->ListFolderFiles(ctx, id));
      // Seven calls above, each one recorded by the holder.
      EXPECT_EQ(holder.calls.size(), 7u) << id;
      // Holds is true only when the holder is also the home cloud, such as a "sim-" id under the
      // simulated choice.
      EXPECT_EQ(p->Holds(id), &holder == &home) << id;
    }

    // New copies, and a copy of the other cloud replaced: always the choice,
    // the other cloud's id never handed to it.
    google->calls.clear();
    sandbox->calls.clear();
    // foreign has the other cloud's id shape, and own has the home cloud's shape.
    const std::string foreign = &home == google.get() ? "sim-file-9" : "1Xgoogle";
    const std::string own = &home == google.get() ? "1Xgoogle" : "sim-file-9";
    ASSERT_TRUE(p->UploadFile(ctx, "/x", "a", "parent", foreign, nullptr));
    ASSERT_TRUE(p->UploadFile(ctx, "/x", "b", "parent", own, nullptr));
    ASSERT_TRUE(p->CreateFolder(ctx, "docs", "parent"));
    ASSERT_TRUE(p->EnsureRootFolder(ctx, "Halvora"));
    // "upload a parent|" has nothing after the bar because the foreign id was dropped. "root  "
    // ends in two spaces because EnsureRootFolder records no arguments.
    EXPECT_EQ(home.calls, (std::vector<std::string>{"upload a parent|", "upload b parent|" + own, "mkdir docs parent",
                                                    "root  "}));
    Recorder& other = &home == google.get() ? *sandbox : *google;
    // Nothing of the new-copy work, not even the foreign id, reaches the cloud that is not home.
    EXPECT_TRUE(other.calls.empty());
  }
}

// Google is home here, so the moves check that a parent from the other cloud is never handed over.
TEST(RouterTest, MovesStayInsideOneCloudAndReachDependsOnTheHolder) {
  const Context ctx;
  auto google = std::make_shared<Recorder>("gdrive");
  auto sandbox = std::make_shared<Recorder>("simulated");
  auto p = ActiveProvider("gdrive", google, sandbox);
  ASSERT_TRUE(p->MoveRenameFile(ctx, "sim-file-1", "gfolder", "new.txt"));
  ASSERT_TRUE(p->MoveRenameFile(ctx, "gfile", "gfolder", "new.txt"));
  ASSERT_TRUE(p->MoveRenameFile(ctx, "gfile", "sim-dir-1-docs", "other.txt"));
  // The sandbox file's Google-folder parent is cleared, leaving "/new.txt".
  EXPECT_EQ(sandbox->calls, (std::vector<std::string>{"move sim-file-1 /new.txt"}));
  // The second Google move had a "sim-" parent, so it keeps only the new name.
  EXPECT_EQ(google->calls, (std::vector<std::string>{"move gfile gfolder/new.txt", "move gfile /other.txt"}));

  // Google refused the sign-in: still the choice, so nothing falls back to
  // the sandbox; the sandbox's copies stay readable.
  google->signedIn = false;
  // With Google as home, the router's sign-in is Google's, even though the sandbox is signed in.
  EXPECT_FALSE(p->IsAuthenticated());
  EXPECT_EQ(p->Name(), "gdrive");
  // Reach follows each copy's holder: the sandbox copy is reachable and the Google copy is not.
  EXPECT_TRUE(p->CanReach("sim-file-1"));
  EXPECT_FALSE(p->CanReach("gfile"));
  // Links come from the chosen cloud, and only while it can give them.
  EXPECT_FALSE(p->CanShare());
  google->signedIn = true;
  EXPECT_TRUE(p->CanShare());
  // A router built for the simulated choice asks the sandbox, which never shares even while Google
  // could.
  EXPECT_FALSE(ActiveProvider("simulated", google, sandbox)->CanShare());
  google->signedIn = false;
  // A lone provider holds and reaches what it is signed in for.
  EXPECT_TRUE(sandbox->Holds("anything"));
  EXPECT_TRUE(sandbox->CanReach("anything"));
  EXPECT_FALSE(google->CanReach("anything"));
}

}  // namespace
}  // namespace halvora::gdrive
