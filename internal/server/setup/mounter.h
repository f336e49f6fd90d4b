// What the setup endpoints need from the mount manager, kept as a small
// interface so the dashboard does not pull the drive's NFS server and FUSE
// mounting into every build and test of its own. The daemon's composition
// hands the real manager in through MounterOf.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace halvora::server {

// One reading of the mount status: the three facts the handlers decide on,
// and the whole record as the API answers it.
struct MountView {
  bool mounted = false;
  bool mounting = false;
  std::string mountPath;
  nlohmann::ordered_json json;
};

class Mounter {
 public:
  virtual ~Mounter() = default;
  virtual MountView Status() = 0;
  virtual base::Status Mount() = 0;
  virtual base::Status Unmount() = 0;
  // Moves the mount point. The manager refuses while the drive is mounted or
  // a mount runs, and decides that under its own lock, so a mount that
  // starts at the same moment cannot land at the old place while the
  // settings name the new one. False when it refused.
  virtual bool SetMountPath(const std::string& path) = 0;
};

// Adapts a manager with Status() (a record with Mounted, Mounting,
// MountPath and a ToJSON found beside it), Mount(), Unmount(),
// SetMountPath(path) that silently does nothing while busy, and MountPath().
template <class Manager>
class MounterOf : public Mounter {
 public:
  explicit MounterOf(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  MountView Status() override {
    auto s = m_->Status();
    return MountView{s.Mounted, s.Mounting, s.MountPath, ToJSON(s)};
  }
  base::Status Mount() override { return m_->Mount(); }
  base::Status Unmount() override { return m_->Unmount(); }
  bool SetMountPath(const std::string& path) override {
    m_->SetMountPath(path);
    return m_->MountPath() == path;
  }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace halvora::server
