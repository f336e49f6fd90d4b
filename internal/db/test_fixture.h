// A store on a real database file in a fresh temporary folder, with a clock
// the test sets. Shared by the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/files.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "db/testing/nodes.h"

namespace halvora::db {

// Reaches the store's pool (checking every connection's settings).
struct StoreTestAccess {
  static sqlite::Pool& pool(Store& s) { return *s.pool_; }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("hv-db-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
    ASSERT_TRUE(base::MakeDirs(dir_ + "/blobs", 0700));
    Reopen();
  }
  void TearDown() override {
    store_.reset();
    (void)base::RemoveAll(dir_);
  }
  void Reopen() {
    store_.reset();
    auto s = Open(DBPath(), dir_ + "/blobs", Clock());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  Options Clock() {
    Options o;
    o.now = [this] { return now_.load(); };
    return o;
  }
  std::string DBPath() const { return dir_ + "/metadata.db"; }

  // A raw connection to the same file, for checks and for setting up rows
  // the store's operations would not make.
  std::unique_ptr<sqlite::Conn> Raw() {
    auto c = sqlite::Conn::Open(DBPath());
    EXPECT_TRUE(c);
    sqlite3_busy_timeout((*c)->raw(), 5000);
    return std::move(*c);
  }
  int64_t Count(const std::string& sql) {
    auto c = Raw();
    auto s = c->Query(sql);
    EXPECT_TRUE(s) << s.error().message();
    auto r = s->Step();
    EXPECT_TRUE(r && *r);
    return s->Int(0);
  }

  Node MakeFile(int64_t parent, const std::string& path, int64_t size = 0) {
    return testing::CreateNode(*store_, parent, path, false, size);
  }
  Node MakeDir(int64_t parent, const std::string& path) { return testing::CreateNode(*store_, parent, path, true); }

  std::string dir_;
  std::atomic<int64_t> now_{1'700'000'000};
  std::unique_ptr<Store> store_;
};

}  // namespace halvora::db
