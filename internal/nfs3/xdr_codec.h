// Typed wrappers over the libnfs XDR codecs. Decoding works in place over the
// call record (strings and opaque data may point into it), so the record must
// outlive the decoded value; argument structs start zeroed because a decoder
// writes through any pointer it finds already set.
#pragma once

#include <nfsc/libnfs-zdr.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace halvora::nfs3 {

template <class T, uint32_t (*F)(ZDR*, T*)>
class Decoded {
 public:
  explicit Decoded(std::span<char> in) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memset(&v_, 0, sizeof v_);
    zdrmem_create(&z_, in.data(), static_cast<uint32_t>(in.size()), ZDR_DECODE);
    ok_ = F(&z_, &v_) != 0;
  }
  ~Decoded() { zdr_destroy(&z_); }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;

  explicit operator bool() const { return ok_; }
  T& operator*() { return v_; }
  T* operator->() { return &v_; }

 private:
  ZDR z_;
  T v_;
  bool ok_ = false;
};

// Appends the encoding of v to out; false when it cannot be encoded.
template <class T, uint32_t (*F)(ZDR*, T*)>
bool Encode(std::vector<char>& out, T& v, size_t hint = 1024) {
  size_t base = out.size();
  for (size_t cap = hint; cap <= (64u << 20); cap *= 2) {
    out.resize(base + cap);
    ZDR z;
    zdrmem_create(&z, out.data() + base, static_cast<uint32_t>(cap), ZDR_ENCODE);
    bool ok = F(&z, &v) != 0;
    uint32_t pos = zdr_getpos(&z);
    zdr_destroy(&z);
    if (ok) {
      out.resize(base + pos);
      return true;
    }
  }
  out.resize(base);
  return false;
}

}  // namespace halvora::nfs3
