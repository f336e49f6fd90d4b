// Property lists through libplist, turned into the JSON shape the callers
// already reason about.
#include "plist/reader.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/files.h"

namespace halvora::plist {
namespace {

// Far deeper than any real document; it keeps a hostile one from exhausting
// the stack of the conversion below.
constexpr int kMaxDepth = 64;

// Lets a unique_ptr own a parsed root, so plist_free releases it on every return path, including
// when Convert fails.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Maps one node and, through recursion, everything under it. The root comes in at depth 0, so
// nodes down to depth 64 convert and one at 65 fails; the first failure anywhere is returned
// unchanged all the way up.
base::Result<nlohmann::json> Convert(plist_t node, int depth) {
  if (depth > kMaxDepth) return base::Fail("property list nested too deeply", base::ErrorKind::kInvalid);
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return nlohmann::json(v != 0);
    }
    case PLIST_UINT: {
      // This libplist keeps every integer as 64 raw bits; a negative one is
      // its two's complement, and values past INT64_MAX do not occur in the
      // files read here, so the bits are read as signed.
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // The bits are read as signed and then as a double: all 64 bits set gives -1.0, and integers
      // past 2^53 lose their low bits.
      return nlohmann::json(static_cast<double>(static_cast<int64_t>(v)));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return nlohmann::json(v);
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      // A null pointer from libplist becomes an empty string.
      return nlohmann::json(p ? std::string(p, static_cast<size_t>(len)) : std::string());
    }
    case PLIST_ARRAY: {
      nlohmann::json arr = nlohmann::json::array();
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto v = Convert(plist_array_get_item(node, i), depth + 1);
        // The first element that fails to convert fails the whole array.
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case PLIST_DICT: {
      nlohmann::json obj = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // Without an iterator the dictionary is returned as an empty object.
      if (!it) return obj;
      // Starts out as a success and takes the first failed child, so the loop can break and still
      // free the iterator before returning.
      base::Result<nlohmann::json> failure = obj;
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        // A null value ends the iteration; any key handed back with it is freed too.
        if (!val) {
          std::free(key);
          break;
        }
        // A null key is stored under "". If the same key comes twice, the later value overwrites
        // the earlier one.
        std::string k = key ? key : "";
        std::free(key);
        auto v = Convert(val, depth + 1);
        if (!v) {
          failure = std::move(v);
          break;
        }
        obj[k] = std::move(*v);
      }
      std::free(it);
      if (!failure) return failure;
      return obj;
    }
    case PLIST_DATE:
    case PLIST_DATA:
    case PLIST_UID:
      // Refusing here fails the whole document, not just this value.
      return base::Fail("property list holds a value with no JSON form", base::ErrorKind::kInvalid);
    default:
      return base::Fail("property list holds an unknown value", base::ErrorKind::kInvalid);
  }
}

}  // namespace

base::Result<nlohmann::json> Parse(std::string_view data) {
  // Checked before libplist sees the data. The 1 MiB cap also keeps the uint32_t cast below exact.
  if (data.empty() || data.size() > kMaxBytes) {
    return base::Fail(data.empty() ? "empty property list" : "property list too large", base::ErrorKind::kInvalid);
  }
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  // A null root is the only failure checked; the call's return value is ignored.
  if (!root) return base::Fail("not a property list", base::ErrorKind::kInvalid);
  // Taken before Convert, so the tree is freed whether conversion succeeds or fails.
  PlistPtr owned(root);
  return Convert(root, 0);
}

// The file's bytes, within the same limits as a parse.
static base::Result<std::string> ReadBytes(const std::string& path) {
  // Non-blocking so that a FIFO dropped where a plist belongs cannot hang
  // the caller; it is then refused as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // No O_NOFOLLOW, so a symbolic link is followed to its target.
  if (fd < 0) return base::FailErrno("open " + path, errno);
  base::KeepAccessTime(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may change it.
    int e = errno;
    ::close(fd);
    return base::FailErrno("stat " + path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(path + ": not a regular file", base::ErrorKind::kInvalid);
  }
  constexpr size_t cap = kMaxBytes;
  // A size over kMaxBytes is refused before any read.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return base::Fail(path + ": property list too large", base::ErrorKind::kInvalid);
  }
  // Read one byte past the cap so a file that grew since fstat is caught.
  std::string data(cap + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::FailErrno("read " + path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Only possible if the file grew since fstat: if fstat saw 1000 bytes but reads now return
  // 1048577, the file is refused.
  if (got > cap) return base::Fail(path + ": property list too large", base::ErrorKind::kInvalid);
  data.resize(got);
  return data;
}

base::Result<nlohmann::json> ReadFile(const std::string& path) {
  auto data = ReadBytes(path);
  // Read errors already name the path; parse errors below get it added with Wrap.
  if (!data) return base::Fail(data.error());
  auto doc = Parse(*data);
  if (!doc) return base::Fail(doc.error().Wrap(path));
  return doc;
}

// Parses without Convert, so values with no JSON form elsewhere in the document do no harm. Every
// failure yields an empty string, which cannot be told apart from an empty value.
std::string StringInFile(const std::string& path, const std::string& key) {
  auto data = ReadBytes(path);
  if (!data || data->empty()) return {};
  plist_t root = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
  if (!root) return {};
  PlistPtr owned(root);
  // Only a dictionary at the top level can hold the key.
  if (plist_get_node_type(root) != PLIST_DICT) return {};
  plist_t v = plist_dict_get_item(root, key.c_str());
  if (!v || plist_get_node_type(v) != PLIST_STRING) return {};
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(v, &len);
  return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

// Walks one dot-separated part at a time: "ProgramArguments.0" finds the key in the object, then
// index 0 in its array. A trailing dot ends the walk early, and an empty path returns the document
// itself if it is text.
std::string StringAt(const nlohmann::json& doc, std::string_view keypath) {
  const nlohmann::json* cur = &doc;
  while (!keypath.empty()) {
    size_t dot = keypath.find('.');
    std::string_view part = keypath.substr(0, dot);
    keypath = dot == std::string_view::npos ? std::string_view() : keypath.substr(dot + 1);
    if (cur->is_object()) {
      auto it = cur->find(std::string(part));
      if (it == cur->end()) return {};
      cur = &*it;
    } else if (cur->is_array()) {
      size_t idx = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), idx);
      // from_chars must consume the whole part, so "", "-1", "+1" and "1x" fail like an index past
      // the end.
      if (ec != std::errc() || p != part.data() + part.size() || idx >= cur->size()) return {};
      cur = &(*cur)[idx];
    } else {
      return {};
    }
  }
  // Numbers and booleans are not turned into text; they also come back empty.
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

}  // namespace halvora::plist
