// Bounds-checked XDR decoding (RFC 4506) of the primitive types.
#include "nfs3/xdr_reader.h"

namespace halvora::nfs3 {

namespace {
uint32_t Be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}
}  // namespace

const char* XdrReader::Take(size_t n) {
  // n is at most a 32-bit length plus padding, so it cannot wrap in size_t;
  // comparing against what is left never adds to pos_ first.
  if (!ok_ || n > in_.size() - pos_) {
    Fail();
    return nullptr;
  }
  const char* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

uint32_t XdrReader::U32() {
  const char* p = Take(4);
  return p ? Be32(p) : 0;
}

uint64_t XdrReader::U64() {
  uint64_t hi = U32();
  uint64_t lo = U32();
  return ok_ ? (hi << 32) | lo : 0;
}

bool XdrReader::Bool() { return Enum(1) == 1; }

uint32_t XdrReader::Enum(uint32_t max) {
  uint32_t v = U32();
  if (v > max) {
    Fail();
    return 0;
  }
  return v;
}

std::span<const char> XdrReader::Fixed(size_t n) {
  size_t padded = (n + 3) & ~size_t{3};
  const char* p = Take(padded);
  if (p == nullptr) return {};
  return {p, n};
}

std::span<const char> XdrReader::Opaque(size_t max) {
  uint32_t n = U32();
  if (!ok_ || n > max) {
    Fail();
    return {};
  }
  return Fixed(n);
}

std::string_view XdrReader::String(size_t max) {
  auto s = Opaque(max);
  return {s.data(), s.size()};
}

}  // namespace halvora::nfs3
