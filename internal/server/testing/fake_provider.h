// A cloud provider for the dashboard's tests: a name, a sign-in flag and a
// quota answer, nothing else. Every file operation fails, which is fine for
// tests that never reach the cloud.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "gdrive/provider.h"

namespace halvora::server::testing {

// Implements gdrive::Provider. Only Name, UserEmail, IsAuthenticated and StorageQuota do anything;
// every other operation returns the failure built by No().
class FakeProvider : public gdrive::Provider {
 public:
  explicit FakeProvider(std::string name, bool signedIn = true) : name_(std::move(name)), signedIn_(signedIn) {}

  // signedIn_ is atomic, so a test may flip it while server threads read it through
  // IsAuthenticated.
  void SetSignedIn(bool v) { signedIn_ = v; }
  // Setting a quota also clears any scripted quota error, so the next StorageQuota call succeeds.
  void SetQuota(gdrive::QuotaInfo q) {
    std::lock_guard l(mu_);
    quota_ = std::move(q);
    quotaErr_.clear();
  }
  // A non-empty message makes StorageQuota fail until SetQuota clears it.
  void SetQuotaError(std::string msg) {
    std::lock_guard l(mu_);
    quotaErr_ = std::move(msg);
  }
  // The count includes failed calls, since StorageQuota counts before checking for an error.
  int quotaCalls() const { return quotaCalls_.load(); }

  using Context = gdrive::Context;
  // These aliases let the overrides below spell the gdrive types briefly.
  template <class T>
  using Result = gdrive::Result<T>;
  using Status = gdrive::Status;

  Result<std::string> CreateFolder(const Context&, const std::string&, const std::string&) override { return No(); }
  Status DeleteFile(const Context&, const std::string&) override { return No(); }
  Status DownloadFile(const Context&, const std::string&, const std::string&, const gdrive::ProgressFn&) override {
    return No();
  }
  Result<std::string> DownloadRange(const Context&, const std::string&, int64_t, int64_t) override { return No(); }
  Result<std::string> EnsureRootFolder(const Context&, const std::string&) override { return No(); }
  Result<std::string> GetStartPageToken(const Context&) override { return No(); }
  bool IsAuthenticated() override { return signedIn_.load(); }
  Result<gdrive::ChangeBatch> ListChanges(const Context&, const std::string&) override { return No(); }
  Result<std::vector<gdrive::RemoteFile>> ListFolderFiles(const Context&, const std::string&) override {
    return No();
  }
  Status MoveRenameFile(const Context&, const std::string&, const std::string&, const std::string&) override {
    return No();
  }
  std::string Name() override { return name_; }
  Status PurgeFile(const Context&, const std::string&) override { return No(); }
  Status RestoreFile(const Context&, const std::string&) override { return No(); }
  Result<std::string> ShareLink(const Context&, const std::string&, bool) override { return No(); }
  Result<gdrive::QuotaInfo> StorageQuota(const Context&) override {
    // Counted before the lock is taken and before the error check.
    ++quotaCalls_;
    std::lock_guard l(mu_);
    // A set error wins over any stored quota.
    if (!quotaErr_.empty()) return base::Fail(quotaErr_);
    return quota_;
  }
  Result<gdrive::UploadResult> UploadFile(const Context&, const std::string&, const std::string&,
                                          const std::string&, const std::string&,
                                          const gdrive::ProgressFn&) override {
    return No();
  }
  std::string UserEmail() override { return name_ + "@example.test"; }

 private:
  // Returns std::unexpected so the one helper converts into each Result and Status return type
  // used by the overrides.
  static std::unexpected<base::Error> No() { return base::Fail("not supported by the fake"); }

  std::string name_;
  std::atomic<bool> signedIn_;
  std::mutex mu_;
  gdrive::QuotaInfo quota_;
  std::string quotaErr_;
  std::atomic<int> quotaCalls_{0};
};

}  // namespace halvora::server::testing
