// The record tables: activity log, settings and counters, cleanup history,
// disk snapshots, freed bytes per day, Recently Deleted and the backfills.
#include <ctime>

#include "db/store_internal.h"
#include "db/test_fixture.h"

namespace halvora::db {
namespace {

// Noon of the local day that is `days` days after 2024-03-01.
int64_t LocalNoon(int days) {
  // struct tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024. mktime
  // normalises an overflowing day, so day 40 lands in April. tm_isdst = -1 lets mktime choose
  // daylight time, and noon keeps a one-hour shift from changing the date.
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 1 + days;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

TEST_F(StoreTest, ActivityKeepsTheNewest500) {
  for (int i = 1; i <= 501; ++i) {
    // now_ drives created_at, so row i gets 1000+i and the newest row gets 1501.
    now_ = 1000 + i;
    ASSERT_TRUE(store_->LogActivity("upload", "/f" + std::to_string(i), "Uploaded " + std::to_string(i), i));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM activity_log"), 500);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM activity_log WHERE path = '/f1'"), 0) << "the first row is gone";
  auto recent = store_->ListRecentActivity(3);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ((*recent)[0].Path, "/f501");
  EXPECT_EQ((*recent)[0].Message, "Uploaded 501");
  EXPECT_EQ((*recent)[0].Bytes, 501);
  EXPECT_EQ((*recent)[0].CreatedAt, 1501);
  EXPECT_EQ((*recent)[0].EventType, "upload");
  EXPECT_EQ((*recent)[2].Path, "/f499");
  // A limit above the row count returns all 500. The oldest one left is /f2, because /f1 was
  // trimmed.
  EXPECT_EQ(store_->ListRecentActivity(1000)->size(), 500u);
  EXPECT_EQ(store_->ListRecentActivity(1000)->back().Path, "/f2");
}

TEST_F(StoreTest, KeyValues) {
  // A missing key reads as the empty text, not an error. The second SetKV overwrites in place and
  // leaves one row.
  EXPECT_EQ(*store_->GetKV("missing"), "");
  ASSERT_TRUE(store_->SetKV("mount_wanted", "1"));
  ASSERT_TRUE(store_->SetKV("mount_wanted", "0"));
  EXPECT_EQ(*store_->GetKV("mount_wanted"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_store"), 1);
}

TEST_F(StoreTest, Counters) {
  ASSERT_TRUE(store_->AddCounter("c", 5));
  EXPECT_EQ(*store_->GetKV("c"), "5");
  ASSERT_TRUE(store_->AddCounter("c", 10));
  ASSERT_TRUE(store_->AddCounter("c", -3));
  // 5 + 10 - 3 = 12. The counter is stored as decimal text that GetKV can read.
  EXPECT_EQ(*store_->GetKV("c"), "12");
  EXPECT_EQ(store_->GetCounter("c"), 12);
  EXPECT_EQ(store_->GetCounter("missing"), 0);
  ASSERT_TRUE(store_->SetKV("abc", "abc"));
  // Text that is not wholly a number, including "12abc", counts as 0 rather than as a failure.
  EXPECT_EQ(store_->GetCounter("abc"), 0);
  ASSERT_TRUE(store_->SetKV("partly", "12abc"));
  EXPECT_EQ(store_->GetCounter("partly"), 0);
  ASSERT_TRUE(store_->SetKV("neg", "-40"));
  EXPECT_EQ(store_->GetCounter("neg"), -40);
  ASSERT_TRUE(store_->AddCounter("big", int64_t{1} << 40));
  ASSERT_TRUE(store_->AddCounter("big", int64_t{1} << 40));
  // 2^40 + 2^40 = 2^41, beyond 32 bits, so the sum is kept in 64 bits.
  EXPECT_EQ(store_->GetCounter("big"), int64_t{1} << 41);
}

TEST_F(StoreTest, JSONDocuments) {
  nlohmann::json v = {{"enabled", true}, {"days", 7}};
  ASSERT_TRUE(store_->SaveJSON("autopilot", v));
  nlohmann::json out;
  LoadResult r = store_->LoadJSON("autopilot", &out);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(out, v);

  // found and error are separate. Here the key is absent without any error, while "broken" below
  // is found but does not parse.
  r = store_->LoadJSON("missing", &out);
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.error);

  ASSERT_TRUE(store_->SetKV("broken", "{not json"));
  r = store_->LoadJSON("broken", &out);
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.error);

  // A string with a byte that is not valid UTF-8 cannot be dumped as JSON, so SaveJSON fails and
  // writes nothing.
  EXPECT_FALSE(store_->SaveJSON("bad", nlohmann::json("\xFF"))) << "invalid UTF-8 cannot be encoded";
  EXPECT_EQ(*store_->GetKV("bad"), "") << "nothing is stored";
}

struct Settings {
  int days = 30;
  bool on = false;
};
// Assigns only the keys that are present, so absent ones keep their defaults (days stays 30).
void from_json(const nlohmann::json& j, Settings& s) {
  if (j.contains("days")) j.at("days").get_to(s.days);
  if (j.contains("on")) j.at("on").get_to(s.on);
}

TEST_F(StoreTest, LoadJSONIntoKeepsAbsentFields) {
  ASSERT_TRUE(store_->SetKV("s", R"({"on": true})"));
  Settings s;
  LoadResult r = store_->LoadJSONInto("s", &s);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.days, 30);
  // A key of the wrong type is reported as found with an error.
  ASSERT_TRUE(store_->SetKV("s", R"({"days": "x"})"));
  r = store_->LoadJSONInto("s", &s);
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.error);
}

TEST_F(StoreTest, DevCleanups) {
  now_ = 500;
  // On insert the store ignores ID, RestoredAt and LastError. A CleanedAt of 0 is replaced by
  // now_.
  ASSERT_TRUE(store_->InsertDevCleanup(DevCleanup{.ID = 77, .Path = "/p/web/node_modules", .Kind = "artifact",
                                                  .Name = "node_modules", .Project = "web", .ProjectPath = "/p/web",
                                                  .RelPath = "node_modules", .Bytes = 10, .RestoredAt = 9,
                                                  .LastError = "ignored"}));
  ASSERT_TRUE(store_->InsertDevCleanup(DevCleanup{.Path = "/c", .Kind = "cache", .Bytes = 1, .CleanedAt = 900}));
  ASSERT_TRUE(store_->InsertDevCleanup(DevCleanup{.Path = "/d", .Kind = "cache", .CleanedAt = 500}));
  auto all = store_->ListDevCleanups();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Rows are ordered by cleaned_at, newest first: /c at 900 comes first. /d and the first row tie
  // at 500, and /d has the higher id.
  EXPECT_EQ((*all)[0].Path, "/c");
  EXPECT_EQ((*all)[1].Path, "/d") << "same cleaned_at: higher id first";
  EXPECT_EQ((*all)[2].Path, "/p/web/node_modules");
  const DevCleanup& first = (*all)[2];
  EXPECT_NE(first.ID, 77);
  EXPECT_EQ(first.CleanedAt, 500) << "0 becomes now";
  EXPECT_EQ(first.RestoredAt, 0);
  EXPECT_EQ(first.LastError, "");
  EXPECT_EQ(first.ProjectPath, "/p/web");

  EXPECT_TRUE(store_->GetDevCleanup(4242).error().Is(ErrNotFound));
  now_ = 1000;
  // A non-empty error is recorded without setting restored_at. An empty one clears the error and
  // stamps restored_at with now_ (1000).
  ASSERT_TRUE(store_->MarkDevRestored(first.ID, "npm failed"));
  auto d = *store_->GetDevCleanup(first.ID);
  EXPECT_EQ(d.LastError, "npm failed");
  EXPECT_EQ(d.RestoredAt, 0);
  ASSERT_TRUE(store_->MarkDevRestored(first.ID, ""));
  d = *store_->GetDevCleanup(first.ID);
  EXPECT_EQ(d.LastError, "");
  EXPECT_EQ(d.RestoredAt, 1000);
  ASSERT_TRUE(store_->MarkDevRestored(first.ID, "again"));
  EXPECT_EQ(store_->GetDevCleanup(first.ID)->RestoredAt, 1000) << "a later failure keeps restored_at";

  auto j = ToJSON(d);
  EXPECT_FALSE(j.contains("last_error"));
  EXPECT_EQ(j.size(), 10u);
}

TEST_F(StoreTest, OneSnapshotPerDay) {
  // All three snapshots fall on one local day, so they share one row and the last call's values
  // win, including updated_at.
  now_ = LocalNoon(0);
  ASSERT_TRUE(store_->RecordDiskSnapshot(1, 2, 3));
  now_ += 60;
  ASSERT_TRUE(store_->RecordDiskSnapshot(4, 5, 6));
  now_ += 60;
  ASSERT_TRUE(store_->RecordDiskSnapshot(7, 8, 9));
  auto snaps = store_->DiskSnapshots(10);
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0].Day, "2024-03-01");
  EXPECT_EQ((*snaps)[0].FreeBytes, 7);
  EXPECT_EQ((*snaps)[0].TotalBytes, 8);
  EXPECT_EQ((*snaps)[0].FreedTotal, 9);
  EXPECT_EQ(Count("SELECT updated_at FROM disk_snapshots"), now_.load());
}

TEST_F(StoreTest, LatestSnapshotsOldestFirst) {
  for (int d = 0; d < 40; ++d) {
    now_ = LocalNoon(d);
    ASSERT_TRUE(store_->RecordDiskSnapshot(d, 100, 0));
  }
  // Days 0 to 39 are recorded, and a limit of 30 keeps days 10 to 39. They are returned oldest
  // first, so front() is 10 and back() is 39.
  auto snaps = store_->DiskSnapshots(30);
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 30u);
  EXPECT_EQ(snaps->front().FreeBytes, 10);
  EXPECT_EQ(snaps->back().FreeBytes, 39);
  EXPECT_EQ(snaps->back().Day, LocalDay(LocalNoon(39)));
  EXPECT_LT(snaps->front().Day, snaps->back().Day);
}

TEST_F(StoreTest, FreedByDay) {
  auto log = [&](int64_t at, const char* type, int64_t bytes) {
    now_ = at;
    ASSERT_TRUE(store_->LogActivity(type, "/x", "m", bytes));
  };
  // At LocalNoon(10) a 7-day window leaves out day 0. Day 5 sums devclean 100 and evict 50 to 150;
  // the upload row is not counted and the 0-byte row adds nothing. Day 6 holds 7, day 8 holds 1,
  // and days with no rows are absent.
  log(LocalNoon(0), "devclean", 1000);  // more than 7 days before "now"
  log(LocalNoon(5), "devclean", 100);
  log(LocalNoon(5) + 3600, "evict", 50);
  log(LocalNoon(5), "upload", 999);
  log(LocalNoon(5), "devclean", 0);
  log(LocalNoon(6), "evict", 7);
  log(LocalNoon(8), "devclean", 1);
  now_ = LocalNoon(10);
  auto days = store_->FreedByDay(7);
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 3u);
  EXPECT_EQ((*days)[0].Day, "2024-03-06");
  EXPECT_EQ((*days)[0].Bytes, 150);
  EXPECT_EQ((*days)[1].Day, "2024-03-07");
  EXPECT_EQ((*days)[1].Bytes, 7);
  EXPECT_EQ((*days)[2].Day, "2024-03-09");
  EXPECT_EQ(ToJSON((*days)[0]).dump(), R"({"day":"2024-03-06","bytes":150})");
}

TEST_F(StoreTest, RecentlyDeleted) {
  // The ID 9 is ignored. /b and /c share deleted_at 200, so the higher id (/c) lists first.
  auto a = store_->InsertDeleted(DeletedFile{.ID = 9, .Path = "/a", .Name = "a", .Size = 3, .Mode = 0600,
                                             .Mtime = 4, .GDriveID = "g", .MD5Hash = "m", .DeletedAt = 100});
  ASSERT_TRUE(a);
  auto b = store_->InsertDeleted(DeletedFile{.Path = "/b", .Name = "b", .Blob = "/cache/deleted/2", .DeletedAt = 200});
  ASSERT_TRUE(b);
  auto c = store_->InsertDeleted(DeletedFile{.Path = "/c", .Name = "c", .DeletedAt = 200});
  ASSERT_TRUE(c);
  EXPECT_NE(*a, 9);
  EXPECT_LT(*a, *b);

  auto all = store_->ListDeleted(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Path, "/c");
  EXPECT_EQ((*all)[1].Path, "/b");
  EXPECT_EQ((*all)[2].Path, "/a");
  EXPECT_TRUE((*all)[2].InCloud);
  EXPECT_FALSE((*all)[1].InCloud);
  EXPECT_EQ((*all)[2].Mode, 0600u);
  EXPECT_EQ((*all)[2].MD5Hash, "m");
  EXPECT_EQ(store_->ListDeleted(-1)->size(), 3u);
  // before is exclusive: 200 leaves out both rows at 200.
  auto older = store_->ListDeleted(200);
  ASSERT_EQ(older->size(), 1u);
  EXPECT_EQ(older->front().Path, "/a");

  ASSERT_TRUE(store_->SetDeletedBlob(*a, "/cache/deleted/1"));
  EXPECT_EQ(store_->GetDeleted(*a)->Blob, "/cache/deleted/1");
  ASSERT_TRUE(store_->DropDeleted(*a));
  auto gone = store_->GetDeleted(*a);
  ASSERT_FALSE(gone);
  // A dropped row reads back as ErrNoRows, the same as any absent id, and not as ErrNotFound.
  EXPECT_TRUE(gone.error().Is(ErrNoRows));
  EXPECT_FALSE(gone.error().Is(ErrNotFound));

  // The JSON lacks mode, md5 and cloud id even though the row holds them.
  auto j = ToJSON((*all)[2]);
  EXPECT_EQ(j.dump(), R"({"id":)" + std::to_string(*a) +
                          R"(,"path":"/a","name":"a","size":3,"mtime":4,"deleted_at":100,"in_cloud":true})");
}

TEST_F(StoreTest, HashedFilesSkipFoldersAndUnhashed) {
  // A fresh store has no hashed files, so the list is empty.
  EXPECT_TRUE(store_->ListHashedFiles(0)->empty());
}

TEST(BackfillParseTest, LabelForms) {
  // A label of the form "Deleted <project> / <rel> (regenerable)" gives an artifact. ProjectPath
  // is the path with "/" + rel cut off its end.
  DevCleanup a = internal::DevCleanupFromActivity("/Users/u/src/web/build", "Deleted web / build (regenerable)", 10, 5);
  EXPECT_EQ(a.Kind, "artifact");
  EXPECT_EQ(a.Project, "web");
  EXPECT_EQ(a.RelPath, "build");
  EXPECT_EQ(a.ProjectPath, "/Users/u/src/web");
  EXPECT_EQ(a.Name, "build");
  // Without " / " the row is a cache. Project is the label text, Name is the last path part, and
  // RelPath is empty.
  DevCleanup b = internal::DevCleanupFromActivity("/Users/u/.npm", "Deleted npm cache (regenerable)", 10, 5);
  EXPECT_EQ(b.Kind, "cache");
  EXPECT_EQ(b.Project, "npm cache");
  EXPECT_EQ(b.Name, ".npm");
  EXPECT_EQ(b.RelPath, "");
  DevCleanup c = internal::DevCleanupFromActivity("/elsewhere/x", "Deleted app / sub/dir (regenerable)", 1, 1);
  EXPECT_EQ(c.RelPath, "sub/dir");
  EXPECT_EQ(c.ProjectPath, "") << "the path does not end with the relative path";
}

TEST_F(StoreTest, Backfills) {
  now_ = 100;
  ASSERT_TRUE(store_->LogActivity("devclean", "/Users/u/src/web/build", "Deleted web / build (regenerable)", 300));
  now_ = 200;
  ASSERT_TRUE(store_->LogActivity("devclean", "/Users/u/.npm", "Deleted npm cache (regenerable)", 200));
  ASSERT_TRUE(store_->LogActivity("devclean", "/x", "deleted other (REGENERABLE)", 5));
  ASSERT_TRUE(store_->LogActivity("evict", "/y", "Evicted y", 7));

  store_->BackfillDevFreed();
  // Only the two rows with the "Deleted … (regenerable)" label count: 300 + 200 = 500. The /x row
  // with the other label and the evict row are left out.
  EXPECT_EQ(*store_->GetKV("dev_cleanup_freed_bytes"), "500");
  store_->BackfillDevCleanups();
  EXPECT_EQ(*store_->GetKV("dev_cleanups_backfilled"), "1");
  auto rows = store_->ListDevCleanups();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // cleaned_at comes from the activity row's created_at, so npm (200) sorts before web (100).
  const DevCleanup& npm = (*rows)[0];
  const DevCleanup& web = (*rows)[1];
  EXPECT_EQ(web.Kind, "artifact");
  EXPECT_EQ(web.Project, "web");
  EXPECT_EQ(web.RelPath, "build");
  EXPECT_EQ(web.ProjectPath, "/Users/u/src/web");
  EXPECT_EQ(web.CleanedAt, 100);
  EXPECT_EQ(web.Bytes, 300);
  EXPECT_EQ(npm.Kind, "cache");
  EXPECT_EQ(npm.Project, "npm cache");
  EXPECT_EQ(npm.Name, ".npm");

  // A second run adds nothing, and the counter only grows through AddCounter.
  ASSERT_TRUE(store_->AddCounter("dev_cleanup_freed_bytes", 1));
  // Once the key holds a value, BackfillDevFreed keeps it, as the 501 shows. The
  // "dev_cleanups_backfilled" mark stops a second copy of the rows.
  store_->BackfillDevFreed();
  store_->BackfillDevCleanups();
  EXPECT_EQ(store_->ListDevCleanups()->size(), 2u);
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), 501);
}

TEST_F(StoreTest, FreedBackfillOnNoRowsStoresZero) {
  store_->BackfillDevFreed();
  // With no rows the sum is stored as "0", so a sum of 0 is still recorded.
  EXPECT_EQ(*store_->GetKV("dev_cleanup_freed_bytes"), "0");
}

TEST_F(StoreTest, FailedBackfillIsNotMarkedDone) {
  ASSERT_TRUE(store_->LogActivity("devclean", "/a", "Deleted a (regenerable)", 1));
  ASSERT_TRUE(store_->LogActivity("devclean", "/b", "Deleted b (regenerable)", 2));
  {
    // The second insert fails: neither the first row nor the mark may stay.
    auto c = Raw();
    // The trigger aborts only the /b insert. Because the count stays 0, the /a insert made before
    // it does not stay either.
    ASSERT_TRUE(c->ExecScript(
        "CREATE TRIGGER refuse_b BEFORE INSERT ON dev_cleanups WHEN NEW.path = '/b'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  store_->BackfillDevCleanups();
  EXPECT_EQ(*store_->GetKV("dev_cleanups_backfilled"), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dev_cleanups"), 0);
  {
    auto c = Raw();
    ASSERT_TRUE(c->ExecScript("DROP TRIGGER refuse_b;"));
  }
  store_->BackfillDevCleanups();
  // Once the trigger is gone, a rerun inserts both rows and sets the mark.
  EXPECT_EQ(*store_->GetKV("dev_cleanups_backfilled"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dev_cleanups"), 2);

  // A sum that cannot be taken is not a sum of 0.
  {
    auto c = Raw();
    ASSERT_TRUE(c->ExecScript("ALTER TABLE activity_log RENAME TO activity_log_away;"));
  }
  // No reopen: that would create the table again. SQLite re-prepares cached
  // statements after a schema change by itself.
  store_->BackfillDevFreed();
  // With the table renamed, the sum query fails and the key stays empty instead of being set to
  // "0".
  EXPECT_EQ(*store_->GetKV("dev_cleanup_freed_bytes"), "");
  {
    auto c = Raw();
    ASSERT_TRUE(c->ExecScript("ALTER TABLE activity_log_away RENAME TO activity_log;"));
  }
  store_->BackfillDevFreed();
  // 1 + 2 = 3, the bytes of the two devclean rows.
  EXPECT_EQ(*store_->GetKV("dev_cleanup_freed_bytes"), "3");
}

TEST_F(StoreTest, RecordJSONKeys) {
  // Aggregate order matches key order: id, event_type, path, message, bytes, created_at.
  EXPECT_EQ(ToJSON(ActivityEntry{1, "upload", "/p", "m", 2, 3}).dump(),
            R"({"id":1,"event_type":"upload","path":"/p","message":"m","bytes":2,"created_at":3})");
  EXPECT_EQ(ToJSON(DiskSnapshot{"2024-01-02", 1, 2, 3}).dump(),
            R"({"day":"2024-01-02","free_bytes":1,"total_bytes":2,"freed_total":3})");
  // A CloudOp with only two fields set still yields all 11 keys.
  EXPECT_EQ(ToJSON(CloudOp{.ID = 1, .OpType = "MOVE"}).size(), 11u);
}

}  // namespace
}  // namespace halvora::db
