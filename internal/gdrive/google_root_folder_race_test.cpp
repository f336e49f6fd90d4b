// The drive's folder at Google looked up from several places at once (the
// connection test and the sync a sign-in starts): one folder comes out of
// it, not one per caller.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "gdrive/google_client.h"
#include "gdrive/testing/fake_google.h"

namespace halvora::gdrive {
namespace {

TEST(RootFolderRace, ConcurrentLookupsMakeOneFolder) {
  testing::FakeGoogle fake;
  std::string dir = *base::MakeTempDir("gdrive-root-race");
  Client client(dir + "/credentials.json", dir + "/token.json", fake.Settings());
  ASSERT_TRUE(testing::SignInWithFake(fake, client));

  for (int round = 0; round < 5; ++round) {
    const std::string name = "Drive " + std::to_string(round);
    std::vector<std::string> ids(6);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < ids.size(); ++i)
      callers.emplace_back([&, i] { ids[i] = client.EnsureRootFolder(base::Context::Background(), name).value_or(""); });
    for (auto& t : callers) t.join();
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 1u) << name;
    EXPECT_FALSE(ids[0].empty());
  }
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace halvora::gdrive
