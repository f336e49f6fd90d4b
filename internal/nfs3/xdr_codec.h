// Typed wrappers over the XDR codecs: the library's encoders for replies,
// which only ever see structures we built, and our own checked decoders for
// arguments, which see whatever a client sends. Decoded handles, names and
// data point into the call record, so the record must outlive them.
#pragma once

#include <nfsc/libnfs-zdr.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace halvora::nfs3 {

// Arguments decoded by one of the checked decoders of args.h; false when
// the record is malformed.
template <class T, bool (*F)(std::span<const char>, T*)>
class Args {
 public:
  explicit Args(std::span<const char> in) : ok_(F(in, &v_)) {}
  explicit operator bool() const { return ok_; }
  T& operator*() { return v_; }
  T* operator->() { return &v_; }

 private:
  T v_{};
  bool ok_;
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
