// How a procedure puts its result into the call's reply.
#pragma once

#include "nfs3/dispatcher.h"
#include "nfs3/xdr_codec.h"

namespace halvora::nfs3 {

// Encodes res as the call's reply. A result that cannot be encoded marks the
// call, which the dispatcher then answers as a system error; the procedure
// itself has still run, so this always says it answered.
template <class T, uint32_t (*F)(ZDR*, T*)>
bool Reply(Dispatcher::Call& c, T& res, size_t hint = 512) {
  if (!Encode<T, F>(*c.out, res, hint)) c.encode_failed = true;
  return true;
}

}  // namespace halvora::nfs3
