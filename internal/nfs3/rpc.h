// ONC RPC over TCP, the part the codecs do not cover: record marking on the
// stream, the call header (program, version, procedure, credentials) and the
// reply header. Kept by hand because the header is a dozen words and owning
// it lets a connection hold its records (WRITE data among them) for as long
// as a worker needs them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync/spin_wait.h"

namespace halvora::nfs3::rpc {

inline constexpr uint32_t kNfsProgram = 100003;
inline constexpr uint32_t kMountProgram = 100005;

enum AcceptStat : uint32_t {
  kSuccess = 0,
  kProgUnavail = 1,
  kProgMismatch = 2,
  kProcUnavail = 3,
  kGarbageArgs = 4,
  kSystemErr = 5,
};

enum AuthStat : uint32_t {
  kAuthBadCred = 1,
  kAuthTooWeak = 5,
};

// The records of one stream socket. A client that pipelines its calls
// sends several small records in one segment: each recv takes whatever has
// arrived, up to a buffer's worth, and the records are cut out of it, so a
// call costs a fraction of a system call instead of two (mark, then body).
// The part of a large record (a WRITE's data) beyond what the buffer holds
// is read straight into the record.
class RecordReader {
 public:
  // spin: how long to try for the peer's next bytes before sleeping (see
  // base::SpinWait); 0 never tries.
  RecordReader(int fd, size_t max_size, std::chrono::nanoseconds spin = {})
      : fd_(fd), max_size_(max_size), spin_(spin) {}

  // Reads one whole record (all its fragments) into record, reusing its
  // memory. False when the peer closed the connection between records; an
  // error for a broken stream or a record larger than max_size.
  base::Result<bool> Next(std::vector<char>& record);

 private:
  // Has at least n bytes buffered, reading as needed: 0 = done, 1 = clean
  // end of the stream before any byte, -1 = error or end part way.
  int Want(size_t n, bool eof_ok);

  static constexpr size_t kBufferSize = 64 << 10;
  int fd_;
  size_t max_size_;
  std::vector<char> buf_ = std::vector<char>(kBufferSize);
  size_t start_ = 0, end_ = 0;  // the buffered bytes not yet taken
  base::SpinWait spin_;
};

// Writes all of buf; false when the connection is gone.
bool WriteAll(int fd, std::span<const char> buf);

struct CallHeader {
  uint32_t xid = 0;
  uint32_t rpcvers = 0;
  uint32_t prog = 0;
  uint32_t vers = 0;
  uint32_t proc = 0;
  uint32_t cred_flavor = 0;
  uint32_t uid = 0;  // from AUTH_SYS credentials, for traces
  uint32_t gid = 0;
  // The client says (by its AUTH_SYS machine name) that it polls for its
  // replies rather than sleeping (see kPollingClient).
  bool polls_for_replies = false;
  size_t body_offset = 0;  // where the procedure's arguments start
};

enum class HeaderParse {
  kOk,
  kNotCall,    // a reply or garbage type: ignored
  kTruncated,  // too short to carry an xid and header: the stream is broken
  kBadCred,    // header readable but the credentials are malformed
};

HeaderParse ParseCallHeader(std::span<const char> record, CallHeader* out);

// The AUTH_SYS machine name of a client that polls its socket for replies
// (the drive's own mount program): sending its replies from an idle core
// gains it nothing (see reply_keeper.h). It decides nothing else.
inline constexpr std::string_view kPollingClient = "halvora-mount";

// A reply under construction: 4 bytes of record mark, then the reply header,
// then whatever the procedure appends. Finish fills in the record mark.
// Each of these replaces what out held (keeping its memory).
void AcceptedReply(std::vector<char>& out, uint32_t xid, AcceptStat stat);
void MismatchReply(std::vector<char>& out, uint32_t xid, uint32_t low, uint32_t high);
void RpcVersionMismatchReply(std::vector<char>& out, uint32_t xid);
void AuthErrorReply(std::vector<char>& out, uint32_t xid, AuthStat stat);
void PutU32(std::vector<char>& out, uint32_t v);
void Finish(std::vector<char>& reply);

}  // namespace halvora::nfs3::rpc
