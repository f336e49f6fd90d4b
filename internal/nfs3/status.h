// NFS version 3 status codes and the one mapping from our error kinds to
// them. Kinds are mapped by meaning, never by errno number: the drive's
// errors may carry another platform's numbers.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace halvora::nfs3 {

enum class NfsStatus : uint32_t {
  kOk = 0,
  kPerm = 1,
  kNoEnt = 2,
  kIO = 5,
  kNxio = 6,
  kAccess = 13,
  kExist = 17,
  kXdev = 18,
  kNoDev = 19,
  kNotDir = 20,
  kIsDir = 21,
  kInvalid = 22,
  kFBig = 27,
  kNoSpace = 28,
  kReadOnlyFs = 30,
  kMLink = 31,
  kNameTooLong = 63,
  kNotEmpty = 66,
  kDQuot = 69,
  kStale = 70,
  kRemote = 71,
  kBadHandle = 10001,
  kNotSync = 10002,
  kBadCookie = 10003,
  kNotSupported = 10004,
  kTooSmall = 10005,
  kServerFault = 10006,
  kBadType = 10007,
  kJukebox = 10008,
};

NfsStatus StatusFromError(const base::Error& err);
std::string_view StatusName(NfsStatus s);

}  // namespace halvora::nfs3
