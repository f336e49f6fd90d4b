// Record marking, call headers and reply headers for ONC RPC (RFC 5531) on a
// stream socket.
#include "nfs3/rpc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nfs3/xdr_reader.h"

namespace halvora::nfs3::rpc {

namespace {

// A record mark's top bit flags the last fragment and its other 31 bits give the fragment's
// length; 0x80000010, for example, is a last fragment of 16 bytes.
constexpr uint32_t kLastFragment = 0x80000000u;
// Credential and verifier bodies longer than this are refused before any of their bytes is read.
constexpr uint32_t kMaxAuthBody = 400;
constexpr uint32_t kAuthSysFlavor = 1;
constexpr size_t kMaxMachineName = 255;
constexpr uint32_t kMaxGids = 16;

// Reads exactly n bytes: false when the stream ends or fails first.
bool ReadFull(int fd, char* p, size_t n) {
  // Short reads are summed until n bytes have arrived; EINTR is retried, while end of stream or
  // any other error gives false.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

// Makes at least n bytes available between start_ and end_, moving leftovers to the front of buf_
// first. Returns 0 when they are there, 1 for a clean end with nothing buffered (only if eof_ok),
// and -1 otherwise.
int RecordReader::Want(size_t n, bool eof_ok) {
  if (end_ - start_ >= n) return 0;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < n) {
    ssize_t r = -1;
    // Non-blocking reads are tried first; the lambda ends the spin as soon as recv gives anything
    // but "would block". If the spin gives up, a blocking recv waits, and Waited() tells spin_.
    bool spun = spin_.Spin([&] {
      r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
      return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    });
    if (!spun) {
      r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      spin_.Waited();
    }
    if (r > 0) {
      end_ += static_cast<size_t>(r);
      continue;
    }
    // An end after a partial header is an error even when eof_ok is set.
    if (r == 0) return (end_ == 0 && eof_ok) ? 1 : -1;
    if (errno == EINTR) continue;
    return -1;
  }
  return 0;
}

// Joins fragments into one record. Each fragment's mark comes through buf_ via Want; its body is
// copied from what is buffered, and the rest is read by ReadFull straight into record. Fragments
// of 8 bytes (flag clear) and 4 bytes (flag set) give a 12-byte record.
base::Result<bool> RecordReader::Next(std::vector<char>& record) {
  record.clear();
  bool first = true;
  for (;;) {
    int r = Want(4, first);
    if (r == 1) return false;
    if (r < 0) {
      // A failure before the first mark counts as the end of the stream, not as an error.
      if (first) return false;  // reset between records
      return base::Fail("connection closed inside a record");
    }
    uint32_t m = GetU32(buf_.data() + start_);
    start_ += 4;
    size_t len = m & ~kLastFragment;
    // The running total is checked before resize, so a huge length is refused without being
    // allocated.
    if (record.size() + len > max_size_) {
      return base::Fail("record of " + std::to_string(record.size() + len) + " bytes is too large",
                        base::ErrorKind::kInvalid);
    }
    size_t at = record.size();
    record.resize(at + len);
    size_t have = std::min(len, end_ - start_);
    std::memcpy(record.data() + at, buf_.data() + start_, have);
    start_ += have;
    if (have < len && !ReadFull(fd_, record.data() + at + have, len - have)) {
      return base::Fail("connection closed inside a record");
    }
    first = false;
    if (m & kLastFragment) return true;
  }
}

bool WriteAll(int fd, std::span<const char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t w = ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// pos moves forward through rec, and every read is preceded by a have() check. Word 2 must be 0
// (CALL); lengths are padded to 4 bytes.
HeaderParse ParseCallHeader(std::span<const char> rec, CallHeader* out) {
  size_t pos = 0;
  auto have = [&](size_t n) { return pos + n <= rec.size(); };
  auto u32 = [&] {
    uint32_t v = GetU32(rec.data() + pos);
    pos += 4;
    return v;
  };
  if (!have(8)) return HeaderParse::kTruncated;
  out->xid = u32();
  if (u32() != 0) return HeaderParse::kNotCall;
  if (!have(24)) return HeaderParse::kTruncated;
  out->rpcvers = u32();
  out->prog = u32();
  out->vers = u32();
  out->proc = u32();
  out->cred_flavor = u32();
  uint32_t cred_len = u32();
  // A cred_len of 5, for example, takes 8 bytes; the 400 limit keeps the rounding from
  // overflowing.
  if (cred_len > kMaxAuthBody || !have((cred_len + 3) & ~3u)) return HeaderParse::kBadCred;
  size_t cred_at = pos;
  pos += (cred_len + 3) & ~3u;
  // With any other flavour, uid, gid and polls_for_replies are left as the caller set them.
  if (out->cred_flavor == kAuthSysFlavor) {
    // stamp, machine name, uid, gid, gids: all of it must be well formed,
    // though only the ids are of interest.
    XdrReader r(rec.subspan(cred_at, cred_len));
    r.U32();
    // Only an exact match counts; a name with one extra character does not.
    out->polls_for_replies = r.String(kMaxMachineName) == kPollingClient;
    out->uid = r.U32();
    out->gid = r.U32();
    uint32_t ngids = r.U32();
    if (ngids > kMaxGids) return HeaderParse::kBadCred;
    for (uint32_t i = 0; i < ngids; ++i) r.U32();
    if (!r.ok()) return HeaderParse::kBadCred;
  }
  if (!have(8)) return HeaderParse::kBadCred;
  u32();  // verifier flavour: ignored, we answer with none
  uint32_t verf_len = u32();
  if (verf_len > kMaxAuthBody || !have((verf_len + 3) & ~3u)) return HeaderParse::kBadCred;
  pos += (verf_len + 3) & ~3u;
  // The procedure's arguments start here, past the verifier.
  out->body_offset = pos;
  return HeaderParse::kOk;
}

void PutU32(std::vector<char>& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.insert(out.end(), b, b + 4);
}

namespace {
// Four zero bytes hold the place of the record mark until Finish writes it; reply_stat is 0 for
// accepted and 1 for denied.
void ReplyStart(std::vector<char>& out, uint32_t xid, uint32_t reply_stat) {
  out.clear();
  PutU32(out, 0);  // record mark, filled by Finish
  PutU32(out, xid);
  PutU32(out, 1);  // REPLY
  PutU32(out, reply_stat);
}
}  // namespace

void AcceptedReply(std::vector<char>& out, uint32_t xid, AcceptStat stat) {
  ReplyStart(out, xid, 0);
  PutU32(out, 0);  // verifier: AUTH_NONE, empty
  PutU32(out, 0);
  PutU32(out, stat);
}

void MismatchReply(std::vector<char>& out, uint32_t xid, uint32_t low, uint32_t high) {
  AcceptedReply(out, xid, kProgMismatch);
  PutU32(out, low);
  PutU32(out, high);
}

// The supported RPC version range is 2 to 2.
void RpcVersionMismatchReply(std::vector<char>& out, uint32_t xid) {
  ReplyStart(out, xid, 1);  // MSG_DENIED
  PutU32(out, 0);           // RPC_MISMATCH
  PutU32(out, 2);
  PutU32(out, 2);
}

void AuthErrorReply(std::vector<char>& out, uint32_t xid, AuthStat stat) {
  ReplyStart(out, xid, 1);
  PutU32(out, 1);  // AUTH_ERROR
  PutU32(out, stat);
}

// Call this once the reply is complete. The length leaves out the mark itself, so a 28-byte vector
// gets 0x80000018 as its mark, sent as a single last fragment.
void Finish(std::vector<char>& reply) {
  uint32_t m = kLastFragment | static_cast<uint32_t>(reply.size() - 4);
  char b[4] = {static_cast<char>(m >> 24), static_cast<char>(m >> 16), static_cast<char>(m >> 8),
               static_cast<char>(m)};
  std::memcpy(reply.data(), b, 4);
}

}  // namespace halvora::nfs3::rpc
