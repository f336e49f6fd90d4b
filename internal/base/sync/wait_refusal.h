// A thread that answers requests on a connection's own reader must never
// wait on a lock that a download or an upload may hold for minutes: every
// other request of the connection would wait behind it. Such a thread runs
// the request inside a RefuseWaits scope. Code about to take a lock that
// may be held that long asks WaitsRefused() first and, when it is, only
// tries the lock; if that fails it calls Refuse() and gives up before
// changing anything. The scope's owner then sees refused() and runs the
// request again on a thread that may wait.
#pragma once

namespace halvora::base {

namespace wait_refusal_detail {
inline thread_local int depth = 0;
inline thread_local bool refused = false;
}  // namespace wait_refusal_detail

class RefuseWaits {
 public:
  RefuseWaits() {
    if (wait_refusal_detail::depth++ == 0) wait_refusal_detail::refused = false;
  }
  ~RefuseWaits() { --wait_refusal_detail::depth; }
  RefuseWaits(const RefuseWaits&) = delete;
  RefuseWaits& operator=(const RefuseWaits&) = delete;

  // Whether something in the scope gave up rather than wait.
  bool refused() const { return wait_refusal_detail::refused; }
};

inline bool WaitsRefused() { return wait_refusal_detail::depth > 0; }
inline void Refuse() { wait_refusal_detail::refused = true; }
// Whether the current scope has given up: its request runs again, so the
// failure it answers now is no failure of the request.
inline bool Refused() { return wait_refusal_detail::depth > 0 && wait_refusal_detail::refused; }

}  // namespace halvora::base
