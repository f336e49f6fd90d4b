#include "db/paths.h"

#include <utf8proc.h>

#include <cstdlib>

namespace halvora::db {

namespace {

// NFC of a stretch known to be valid UTF-8.
void AppendNFC(std::string& out, std::string_view valid) {
  utf8proc_uint8_t* buf = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &buf,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    out.append(valid);
  } else {
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  std::free(buf);
}

}  // namespace

std::string NFC(std::string_view s) {
  // Plain ASCII is already in every normal form: the common case costs a scan.
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);

  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const utf8proc_ssize_t len = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t start = 0, pos = 0;
  while (pos < len) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p + pos, len - pos, &cp);
    if (n > 0) {
      pos += n;
      continue;
    }
    // An invalid byte: normalise what came before it and keep the byte.
    AppendNFC(out, s.substr(start, pos - start));
    out.push_back(s[pos]);
    ++pos;
    start = pos;
  }
  AppendNFC(out, s.substr(start, pos - start));
  return out;
}

std::string NormalizePath(std::string_view p) {
  std::string s = NFC(p);
  if (s.empty()) return "/";
  if (s.front() != '/') s.insert(s.begin(), '/');
  if (s.size() > 1) {
    while (!s.empty() && s.back() == '/') s.pop_back();
  }
  return s;
}

std::string NameLengthProblem(std::string_view name) {
  if (name.size() > kMaxNameBytes) return "name longer than " + std::to_string(kMaxNameBytes) + " bytes";
  return {};
}

}  // namespace halvora::db
