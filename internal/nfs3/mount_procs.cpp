// The MOUNT version 3 procedures. MNT of a listed export asks the handler
// and answers with the root handle of the filesystem it mounts; DUMP, UMNT
// and UMNTALL keep the advisory list of who mounted what; EXPORT lists the
// configured exports (clients call it while mounting, so it must answer).
#include <nfsc/libnfs-raw-mount.h>

#include <algorithm>
#include <string_view>

#include "nfs3/args.h"
#include "nfs3/dispatcher.h"
#include "nfs3/reply.h"
#include "nfs3/xdr_codec.h"

namespace halvora::nfs3 {

namespace {

std::string HostOf(const std::string& peer) {
  auto colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// Whether dir names one of the exports; trailing slashes do not count.
bool IsExport(const std::vector<std::string>& exports, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::find(exports.begin(), exports.end(), dir) != exports.end();
}

}  // namespace

bool Dispatcher::MountNull(Call&) { return true; }

bool Dispatcher::MountMnt(Call& c) {
  Args<MountArgs, DecodeMount> a(c.args);
  if (!a) return false;
  std::string dir(a->dir);
  if (opts_.debug) c.detail += " " + dir;
  // Only a listed export mounts: serving the root for any other path would
  // put a client's files somewhere else than the place it named.
  MountResult m;
  if (!IsExport(opts_.exports, dir)) {
    m.status = MountStatus::kNoEnt;
  } else {
    m = handler_->Mount(MountRequest{dir, *c.peer});
  }
  mountres3 res{};
  Handle root;
  std::vector<int> flavors;
  if (m.status == MountStatus::kOk && !m.fs) m.status = MountStatus::kServerFault;
  if (m.status == MountStatus::kOk) {
    root = handler_->ToHandle(*m.fs, {});
    if (root.empty()) m.status = MountStatus::kServerFault;
  }
  res.fhs_status = static_cast<mountstat3>(m.status);
  if (m.status != MountStatus::kOk) {
    c.status = m.status == MountStatus::kNoEnt ? NfsStatus::kNoEnt : NfsStatus::kAccess;
    c.detail += " refused (" + std::to_string(static_cast<uint32_t>(m.status)) + ")";
    return Reply<mountres3, zdr_mountres3>(c, res);
  }
  for (uint32_t f : m.auth_flavors) flavors.push_back(static_cast<int>(f));
  if (flavors.empty()) flavors.push_back(static_cast<int>(kAuthNone));
  auto& ok = res.mountres3_u.mountinfo;
  ok.fhandle.fhandle3_len = static_cast<u_int>(root.size());
  ok.fhandle.fhandle3_val = reinterpret_cast<char*>(root.data());
  ok.auth_flavors.auth_flavors_len = static_cast<u_int>(flavors.size());
  ok.auth_flavors.auth_flavors_val = flavors.data();
  {
    std::lock_guard lock(mu_);
    std::string host = HostOf(*c.peer);
    bool known = std::any_of(mounts_.begin(), mounts_.end(),
                             [&](const MountEntry& e) { return e.host == host && e.dir == dir; });
    if (!known && mounts_.size() < 1024) mounts_.push_back({host, dir});
  }
  return Reply<mountres3, zdr_mountres3>(c, res);
}

bool Dispatcher::MountDump(Call& c) {
  std::vector<MountEntry> copy;
  {
    std::lock_guard lock(mu_);
    copy = mounts_;
  }
  std::vector<mountbody> bodies(copy.size());
  for (size_t i = 0; i < copy.size(); ++i) {
    bodies[i].ml_hostname = copy[i].host.data();
    bodies[i].ml_directory = copy[i].dir.data();
    bodies[i].ml_next = i + 1 < copy.size() ? &bodies[i + 1] : nullptr;
  }
  mountlist list = bodies.empty() ? nullptr : bodies.data();
  return Reply<mountlist, zdr_mountlist>(c, list);
}

bool Dispatcher::MountUmnt(Call& c) {
  Args<MountArgs, DecodeMount> a(c.args);
  if (!a) return false;
  std::string dir(a->dir);
  std::string host = HostOf(*c.peer);
  std::lock_guard lock(mu_);
  std::erase_if(mounts_, [&](const MountEntry& e) { return e.host == host && e.dir == dir; });
  return true;
}

bool Dispatcher::MountUmntAll(Call& c) {
  std::string host = HostOf(*c.peer);
  std::lock_guard lock(mu_);
  std::erase_if(mounts_, [&](const MountEntry& e) { return e.host == host; });
  return true;
}

bool Dispatcher::MountExport(Call& c) {
  std::vector<exportnode> nodes(opts_.exports.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].ex_dir = const_cast<char*>(opts_.exports[i].c_str());
    nodes[i].ex_groups = nullptr;
    nodes[i].ex_next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
  }
  exports list = nodes.empty() ? nullptr : nodes.data();
  return Reply<exports, zdr_exports>(c, list);
}

}  // namespace halvora::nfs3
