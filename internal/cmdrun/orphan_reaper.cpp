// The subreaper's other half: orphans that come back to this process must
// be waited for, or each one stays a zombie for the life of the daemon.
// The children the runner waits for itself are left to their waiters.
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <thread>

#include "cmdrun/runner.h"
#include "cmdrun/spawn.h"

namespace halvora::cmdrun {

base::Status AdoptOrphans() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (int e = ::pthread_sigmask(SIG_BLOCK, &chld, nullptr); e != 0) return base::FailErrno("block SIGCHLD", e);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return base::FailErrno("become a subreaper", errno);
  std::thread([chld] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&chld, &sig) == 0) detail::ReapOrphans();
    }
  }).detach();
  return {};
}

}  // namespace halvora::cmdrun
