// Seeds and mutations for the record fuzzer.
#include "nfs3/testing/record_mutator.h"

#include <algorithm>
#include <cstring>

#include "nfs3/testing/call_records.h"

namespace halvora::nfs3::testing {

namespace {

// Builds the 9-byte handle the in-memory filesystem uses: byte 0 is 1, then the inode big-endian,
// so inode 2 gives 01 00 00 00 00 00 00 00 02.
std::string Fh(uint64_t ino) {
  std::string h(9, '\0');
  h[0] = 1;
  for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<char>(ino >> (56 - 8 * i));
  return h;
}

// sattr3 with every field set, so mutations reach each branch.
Xdr& Sattr(Xdr& x) {
  // Following NFSv3 sattr3 order, this sets the mode to 0644, uid 0, gid 0 and size 5, then sets
  // atime to 1 s 2 ns and mtime to 3 s 4 ns from the client.
  return x.U32(1).U32(0644).U32(1).U32(0).U32(1).U32(0).U32(1).U64(5).U32(2).U32(1).U32(2).U32(2)
      .U32(3).U32(4);
}

}  // namespace

std::vector<std::vector<char>> SeedRecords() {
  const std::string root = Fh(1), file = Fh(2);
  // Each pair is an NFSv3 procedure number and its XDR-encoded arguments. CREATE (8) and READDIR
  // (16) get two seeds each: an unchecked create with attributes and an exclusive create with an
  // 8-byte verifier, then a listing from cookie 0 and one resuming from cookie 1.
  std::vector<std::pair<uint32_t, std::string>> nfs = {
      {0, ""},
      {1, Xdr().Opaque(file)},
      {2, [&] { Xdr x; x.Opaque(file); Sattr(x); return x.U32(1).U32(0).U32(0).str(); }()},
      {3, Xdr().Opaque(root).Opaque("f")},
      {4, Xdr().Opaque(file).U32(0x3f)},
      {5, Xdr().Opaque(file)},
      {6, Xdr().Opaque(file).U64(0).U32(4096)},
      {7, Xdr().Opaque(file).U64(3).U32(5).U32(2).Opaque("hello")},
      {8, [&] { Xdr x; x.Opaque(root).Opaque("new").U32(0); Sattr(x); return x.str(); }()},
      {8, Xdr().Opaque(root).Opaque("excl").U32(2).Fixed("verifier")},
      {9, [&] { Xdr x; x.Opaque(root).Opaque("dir"); Sattr(x); return x.str(); }()},
      {10, Xdr().Opaque(root).Opaque("link").U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).Opaque("/t")},
      {11, Xdr().Opaque(root).Opaque("node").U32(1)},
      {12, Xdr().Opaque(root).Opaque("f")},
      {13, Xdr().Opaque(root).Opaque("dir")},
      {14, Xdr().Opaque(root).Opaque("f").Opaque(root).Opaque("g")},
      {15, Xdr().Opaque(file).Opaque(root).Opaque("h")},
      {16, Xdr().Opaque(root).U64(0).Fixed("cookieve").U32(4096)},
      {16, Xdr().Opaque(root).U64(1).Fixed("\0\0\0\0\0\0\0\1").U32(512)},
      {17, Xdr().Opaque(root).U64(0).Fixed("cookieve").U32(1024).U32(8192)},
      {18, Xdr().Opaque(root)},
      {19, Xdr().Opaque(root)},
      {20, Xdr().Opaque(root)},
      {21, Xdr().Opaque(file).U64(0).U32(0)},
  };
  // MOUNT procedures 0 to 5, where only MNT and UMNT carry the export path.
  std::vector<std::pair<uint32_t, std::string>> mnt = {
      {0, ""}, {1, Xdr().Opaque("/export")}, {2, ""}, {3, Xdr().Opaque("/export")}, {4, ""}, {5, ""},
  };
  std::vector<std::vector<char>> out;
  // The xid rises by one per record, so every seed carries its own transaction id.
  uint32_t xid = 1;
  for (auto& [proc, args] : nfs) out.push_back(CallRecord(xid++, kNfsProg, 3, proc, 0, {}, args));
  for (auto& [proc, args] : mnt) out.push_back(CallRecord(xid++, kMountProg, 3, proc, 0, {}, args));
  // Credentials: AUTH_SYS with groups, and a call carrying them.
  out.push_back(CallRecord(xid++, kNfsProg, 3, 1, 1, AuthSysCred(0, "host", {1, 2, 3}), Xdr().Opaque(file)));
  // An AUTH_SYS call as uid 1000 with no extra groups, beside the root call with three groups
  // above.
  out.push_back(CallRecord(xid++, kNfsProg, 3, 3, 1, AuthSysCred(1000), Xdr().Opaque(root).Opaque("f")));
  return out;
}

uint32_t RecordMutator::Interesting() {
  static constexpr uint32_t kValues[] = {
      0,          1,          2,          3,          4,          7,          8,         9,
      16,         17,         63,         64,         65,         255,        256,       400,
      401,        1024,       1025,       4096,       0x7fff,     0xffff,     0x10000,   0x100000,
      0x100001,   0x7ffffffc, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffff0, 0xfffffffc, 0xfffffffd,
      0xfffffffe, 0xffffffff};
  // One draw in eight is a fully random word. The rest come from a table of edge values: powers of
  // two and their neighbours, the signed limit, and near-maximum values that wrap when rounded up
  // to a multiple of 4.
  if (rng_() % 8 == 0) return static_cast<uint32_t>(rng_());
  return kValues[Below(std::size(kValues))];
}

void RecordMutator::MutateOnce(std::vector<char>& r) {
  // Writes v big-endian at an offset and first grows the record with zero bytes if the word would
  // pass its end, so writing at the record's size appends.
  auto put_word = [&](size_t at, uint32_t v) {
    if (at + 4 > r.size()) r.resize(at + 4);
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    std::memcpy(r.data() + at, b, 4);
  };
  switch (rng_() % 9) {
    case 0:  // one bit
      if (!r.empty()) r[Below(r.size())] ^= static_cast<char>(1 << Below(8));
      break;
    case 1:  // one byte
      if (!r.empty()) r[Below(r.size())] = static_cast<char>(rng_());
      break;
    case 2:  // a length-like word where the wire keeps its words
    case 3:
      // Picks a 4-aligned offset below the size rounded up. With size 10 the choices are 0, 4 and
      // 8, and 8 grows the record to 12 bytes.
      put_word(Below((r.size() + 3) / 4) * 4, Interesting());
      break;
    case 4:  // the same, off the word grid
      put_word(Below(r.size() + 1), Interesting());
      break;
    case 5:  // cut short
      // The new length is anywhere from 0 to the full size, so the record may be emptied or left
      // whole.
      r.resize(Below(r.size() + 1));
      break;
    case 6: {  // insert a word or a few random bytes
      size_t at = Below(r.size() + 1);
      std::vector<char> ins;
      if (rng_() % 2) {
        uint32_t v = Interesting();
        ins = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
      } else {
        ins.resize(1 + Below(32));
        for (auto& c : ins) c = static_cast<char>(rng_());
      }
      r.insert(r.begin() + static_cast<ptrdiff_t>(at), ins.begin(), ins.end());
      break;
    }
    case 7: {  // drop or repeat a stretch
      if (r.empty()) break;
      size_t at = Below(r.size());
      // The stretch runs from 1 to 64 bytes and never past the end. With size 10 and at 7, n is 1
      // to 3.
      size_t n = 1 + Below(std::min<size_t>(r.size() - at, 64));
      if (rng_() % 2) {
        r.erase(r.begin() + static_cast<ptrdiff_t>(at), r.begin() + static_cast<ptrdiff_t>(at + n));
      } else {
        // The stretch is copied before inserting, because inserting a range of r into r itself
        // would use iterators that the insert invalidates.
        std::vector<char> copy(r.begin() + static_cast<ptrdiff_t>(at),
                               r.begin() + static_cast<ptrdiff_t>(at + n));
        r.insert(r.begin() + static_cast<ptrdiff_t>(Below(r.size() + 1)), copy.begin(), copy.end());
      }
      break;
    }
    case 8: {  // another call's arguments after this one's header
      // Cuts this record at an aligned point and appends another seed's tail from an aligned
      // point, so one call's header meets another call's arguments.
      const auto& other = seeds_[Below(seeds_.size())];
      size_t from = Below((other.size() + 3) / 4) * 4;
      size_t at = Below((r.size() + 3) / 4) * 4;
      r.resize(std::min(at, r.size()));
      if (from < other.size()) r.insert(r.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
      break;
    }
  }
}

const std::vector<char>& RecordMutator::Next() {
  // Copies a random seed and applies 1 to 8 mutations, each extra one with even odds. The returned
  // reference is overwritten by the next call.
  cur_ = seeds_[Below(seeds_.size())];
  int n = 1;
  while (n < 8 && rng_() % 2) ++n;
  for (int i = 0; i < n; ++i) MutateOnce(cur_);
  return cur_;
}

}  // namespace halvora::nfs3::testing
