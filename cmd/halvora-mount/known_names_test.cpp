#include "known_names.h"

#include <gtest/gtest.h>

namespace halvora::nfsmount {
namespace {

using namespace std::chrono_literals;

TEST(KnownNamesTest, OnlyAFreshFolderOfOursAnswersAndANameInDoubtIsAskedFor) {
  KnownNames k(1s);
  const auto t0 = KnownNames::Clock::now();
  k.MadeEmpty("d", t0);
  k.MayExist("d", "made");
  k.MayExist("d", "made-then-removed");
  k.Gone("d", "made-then-removed");
  k.MayExist("other", "x");  // a folder we did not make: nothing is kept
  struct Case {
    const char* what;
    const char* dir;
    const char* name;
    KnownNames::Clock::time_point at;
    bool missing;
  } cases[] = {
      {"never made, in our fresh folder", "d", "new", t0 + 500ms, true},
      {"made through us (or about to be)", "d", "made", t0 + 500ms, false},
      {"removed through us", "d", "made-then-removed", t0 + 500ms, true},
      {"a folder we did not make", "other", "new", t0 + 500ms, false},
      // "é" composed; the server may keep a name made decomposed this way.
      {"a name that is not plain ASCII", "d", "\xc3\xa9", t0 + 500ms, false},
      {"an unknown folder", "nowhere", "new", t0, false},
      // The time runs from the server's answer: our own changes since do
      // not make the folder's names fresh again.
      {"past the cache time", "d", "new", t0 + 1s, false},
      {"forgotten once stale", "d", "new", t0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(k.SurelyMissing(c.dir, c.name, c.at), c.missing) << c.what;
}

TEST(KnownNamesTest, AFolderMadeAgainStartsEmptyAndFresh) {
  KnownNames k(1s);
  const auto t0 = KnownNames::Clock::now();
  k.MadeEmpty("d", t0);
  k.MayExist("d", "a");
  k.MadeEmpty("d", t0 + 2s);
  EXPECT_TRUE(k.SurelyMissing("d", "a", t0 + 2500ms));
}

}  // namespace
}  // namespace halvora::nfsmount
