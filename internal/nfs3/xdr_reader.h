// A bounds-checked XDR reader over one call record. Every length a client
// sends is compared with what is left of the record (in 64-bit arithmetic,
// so no length can wrap the check) and with the field's own limit before a
// byte of it is touched. A failed read makes the reader fail for good and
// every later read return zero or empty, so a decoder can read a whole
// structure and check ok() once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace halvora::nfs3 {

class XdrReader {
 public:
  explicit XdrReader(std::span<const char> in) : in_(in) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? in_.size() - pos_ : 0; }

  uint32_t U32();
  uint64_t U64();
  // XDR booleans are exactly 0 or 1; anything else fails the read.
  bool Bool();
  // An enum whose values run from 0 to max.
  uint32_t Enum(uint32_t max);
  // n bytes of fixed-length opaque data (padded to 4).
  std::span<const char> Fixed(size_t n);
  // Variable-length opaque data of at most max bytes. The bytes stay in
  // the record.
  std::span<const char> Opaque(size_t max);
  // A string of at most max bytes, taken as it is: it may hold NUL bytes,
  // which the caller must refuse where a name is expected.
  std::string_view String(size_t max);

 private:
  const char* Take(size_t n);
  void Fail() { ok_ = false; }

  std::span<const char> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace halvora::nfs3
