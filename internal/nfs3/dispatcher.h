// Turns one RPC call record into one reply record: checks the program,
// version and credentials, decodes the arguments with our checked decoders,
// runs the procedure against the handler and its filesystem, and encodes the
// result. Shared by every connection of a server; safe for concurrent use.
#pragma once

#include <nfsc/libnfs-raw-nfs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nfs3/filesystem.h"
#include "nfs3/rpc.h"
#include "nfs3/status.h"

namespace halvora::nfs3 {

struct DispatcherOptions {
  std::vector<std::string> exports = {"/"};
  bool debug = false;
  uint64_t fsid = 1;
};

// Largest READ and WRITE the server offers; records are accepted up to
// kMaxRecord so a full WRITE with its header always fits.
inline constexpr uint32_t kMaxTransfer = 1u << 20;
inline constexpr size_t kMaxRecord = kMaxTransfer + (64u << 10);

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<Handler> handler, DispatcherOptions opts);

  // Fills reply with the reply to send (record mark included), or leaves it
  // empty when the record gets no reply. reply's memory is reused.
  void Dispatch(std::span<char> record, const std::string& peer, std::vector<char>& reply);
  std::vector<char> Dispatch(std::span<char> record, const std::string& peer) {
    std::vector<char> reply;
    Dispatch(record, peer, reply);
    return reply;
  }

  // Whether the call never waits on a file's contents: it touches only
  // attributes and names, so it cannot sit behind a download or an upload.
  // COMMIT, a SETATTR or a create that sets the size of an existing file,
  // a READ or WRITE of more than 64 KiB and RMDIR may wait. So may REMOVE,
  // for the lock of a file being fetched or uploaded, and a small WRITE,
  // for the fetch of a file that is not here, but both give up instead
  // inside a RefuseWaits scope (base/sync/wait_refusal.h); so does a small
  // READ when the handler says its reads do (Handler::ReadsGiveWay), and
  // otherwise it counts as waiting. Anything unparsable counts as waiting.
  // header, when given, receives the call's header (when the answer is
  // true).
  bool AnswersAtOnce(std::span<char> record, rpc::CallHeader* header = nullptr) const;
  // The largest WRITE answered at once.
  static constexpr uint32_t kQuickWrite = 64 * 1024;
  // The largest READ answered at once.
  static constexpr uint32_t kQuickRead = 64 * 1024;

  // One call being answered. Procedures append their encoded result to out.
  struct Call {
    rpc::CallHeader hdr;
    std::span<char> args;
    const std::string* peer = nullptr;
    std::vector<char>* out = nullptr;
    NfsStatus status = NfsStatus::kOk;  // for traces and warnings
    std::string detail;                 // for traces
    bool encode_failed = false;
  };

  // What a handle resolved to.
  struct Target {
    std::shared_ptr<Filesystem> fs;
    std::vector<std::string> elems;
    std::string path;
    // The object's attributes as resolving found them; set by ResolveDir
    // and InfoOf, and by Resolve when the handler gave them.
    std::optional<FileInfo> info;
  };

 private:
  using Proc = bool (Dispatcher::*)(Call&);

  // MOUNT
  bool MountNull(Call& c);
  bool MountMnt(Call& c);
  bool MountDump(Call& c);
  bool MountUmnt(Call& c);
  bool MountUmntAll(Call& c);
  bool MountExport(Call& c);

  // NFS
  bool NfsNull(Call& c);
  bool Getattr(Call& c);
  bool Setattr(Call& c);
  bool Lookup(Call& c);
  bool Access(Call& c);
  bool Readlink(Call& c);
  bool Read(Call& c);
  bool Write(Call& c);
  bool Create(Call& c);
  bool Mkdir(Call& c);
  bool Symlink(Call& c);
  bool Mknod(Call& c);
  bool Remove(Call& c);
  bool Rmdir(Call& c);
  bool Rename(Call& c);
  bool Link(Call& c);
  bool Readdir(Call& c);
  bool Readdirplus(Call& c);
  bool Fsstat(Call& c);
  bool Fsinfo(Call& c);
  bool Pathconf(Call& c);
  bool Commit(Call& c);

  // Helpers shared by the procedures.
  base::Result<Target> Resolve(const nfs_fh3& fh, Call& c);
  // A handle that must name a folder: kNotDir otherwise, so nothing is ever
  // created, removed or renamed below a file.
  base::Result<Target> ResolveDir(const nfs_fh3& fh, Call& c);
  // The target's attributes: those resolving found, else an Lstat (kept).
  base::Result<FileInfo> InfoOf(Target& t) const;
  base::Result<Target> Child(const Target& dir, std::string_view name) const;
  // Maps err to its status, records it for the trace and warns about
  // failures that are not the client's doing.
  nfsstat3 Fail(Call& c, const base::Error& err, const char* what) const;
  post_op_attr PostOp(Filesystem& fs, const std::string& path) const;

  // Directory listings are kept between the calls of one READDIR(PLUS)
  // sequence so that cookies stay meaningful and a large folder is listed
  // once, not once per reply.
  struct Listing {
    std::string dir;
    std::vector<FileInfo> entries;
    std::chrono::steady_clock::time_point used;
  };
  std::shared_ptr<const Listing> GetListing(Filesystem& fs, const std::string& dir,
                                            uint64_t cookie, uint64_t* verifier,
                                            base::Error* err);
  // Forgets a listing read to its end.
  void DropListing(uint64_t verifier);

  // The name of a call that makes, removes or renames something, under
  // which its change is recorded (base/answering_call.h): the call's
  // transaction id, its sender's address and its arguments, all of which a
  // client keeps when it sends a lost call again. An exclusive create is
  // named by its arguments alone, which hold the client's verifier: the
  // protocol's own way to know a create sent again, whoever sends it.
  std::string DoneKey(const Call& c, bool by_verifier) const;
  // Whether that call was carried out before, by this server or by an
  // earlier one of the same drive, which the handler's store remembers.
  bool CarriedOut(const std::string& key) { return !key.empty() && handler_->CallDone(key); }

  // Recent EXCLUSIVE creates, so a retransmitted one succeeds.
  bool SeenExclusive(const std::string& path, const char verf[8]);
  void RememberExclusive(const std::string& path, const char verf[8]);

  std::shared_ptr<Handler> handler_;
  DispatcherOptions opts_;
  char write_verf_[8];

  std::mutex mu_;  // guards the members below
  std::unordered_map<uint64_t, std::shared_ptr<Listing>> listings_;
  uint64_t next_verifier_ = 1;
  std::list<std::pair<std::string, std::string>> exclusive_;  // path, verifier
  struct MountEntry {
    std::string host;
    std::string dir;
  };
  std::vector<MountEntry> mounts_;
};

// Attributes in protocol form.
fattr3 ToFattr(const FileInfo& fi, uint64_t fsid);

}  // namespace halvora::nfs3
