// The arguments of the MOUNT and NFS procedures we serve, decoded from the
// call record by our own checked reader rather than the library's codecs,
// whose length checks can wrap and read or write past the record. Handles,
// names and data point into the record, which must outlive the arguments.
// Fixed-size parts keep the protocol's own types (sattr3, createhow3), so
// the procedures read them as the RFC names them.
#pragma once

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw-nfs.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace halvora::nfs3 {

// Longest name and mount path a decoder takes. A name longer than a file
// name may be still decodes, so that it is answered NAMETOOLONG, not as
// garbage; the record's size bounds it in any case.
inline constexpr size_t kMaxDecodedName = 1024;
inline constexpr size_t kMaxMountPath = 1024;

struct DirOpArgs {
  nfs_fh3 dir{};
  std::string_view name;  // may hold NUL bytes: Child refuses those
};

struct ObjectArgs {  // GETATTR, FSSTAT, FSINFO, PATHCONF
  nfs_fh3 object{};
};

struct SetattrArgs {
  nfs_fh3 object{};
  sattr3 new_attributes{};
  sattrguard3 guard{};
};

struct LookupArgs {
  DirOpArgs what;
};

struct AccessArgs {
  nfs_fh3 object{};
  uint32_t access = 0;
};

struct ReadArgs {  // READ and COMMIT
  nfs_fh3 file{};
  uint64_t offset = 0;
  uint32_t count = 0;
};

struct WriteArgs {
  nfs_fh3 file{};
  uint64_t offset = 0;
  uint32_t count = 0;
  uint32_t stable = 0;
  std::span<const char> data;  // exactly count bytes
};

struct CreateArgs {
  DirOpArgs where;
  createhow3 how{};
};

struct MkdirArgs {
  DirOpArgs where;
  sattr3 attributes{};
};

struct RemoveArgs {  // REMOVE and RMDIR
  DirOpArgs object;
};

struct RenameArgs {
  DirOpArgs from;
  DirOpArgs to;
};

struct ReaddirArgs {  // READDIR leaves dircount and maxcount at 0
  nfs_fh3 dir{};
  uint64_t cookie = 0;
  char cookieverf[NFS3_COOKIEVERFSIZE] = {};
  uint32_t count = 0;
  uint32_t dircount = 0;
  uint32_t maxcount = 0;
};

struct MountArgs {  // MNT and UMNT
  std::string_view dir;
};

// Each fills *out from the start of in; false for a malformed record.
// Bytes after the arguments are ignored.
bool DecodeObject(std::span<const char> in, ObjectArgs* out);
bool DecodeSetattr(std::span<const char> in, SetattrArgs* out);
bool DecodeLookup(std::span<const char> in, LookupArgs* out);
bool DecodeAccess(std::span<const char> in, AccessArgs* out);
bool DecodeRead(std::span<const char> in, ReadArgs* out);
bool DecodeWrite(std::span<const char> in, WriteArgs* out);
bool DecodeCreate(std::span<const char> in, CreateArgs* out);
bool DecodeMkdir(std::span<const char> in, MkdirArgs* out);
bool DecodeRemove(std::span<const char> in, RemoveArgs* out);
bool DecodeRename(std::span<const char> in, RenameArgs* out);
bool DecodeReaddir(std::span<const char> in, ReaddirArgs* out);
bool DecodeReaddirplus(std::span<const char> in, ReaddirArgs* out);
bool DecodeMount(std::span<const char> in, MountArgs* out);

}  // namespace halvora::nfs3
