// Sends a connection's replies from the core its reader runs on, and watches
// there for the client's next call, for clients that sleep while they wait.
//
// A client that makes one call at a time and sleeps in the kernel until the
// answer comes (the kernel's NFS client, a libnfs program) is woken by our
// reply. Sent by the reader, which then keeps its core busy trying for the
// next call, the wake-up goes to the client's own core, which has halted
// meanwhile on a machine whose idle cores halt (a virtual machine, deep
// C-states): measured here, a round trip with 30 µs of work took 72 µs that
// way and 36 µs with the client woken on an awake core. Nor can the reader
// simply sleep on the socket: the client's next call would then wake it on
// yet another halted core.
//
// So the reply goes through a keeper: a thread at idle priority (SCHED_IDLE)
// held on the reader's core, while the reader parks. The keeper sends the
// reply; the scheduler places the client it wakes on this core (a core that
// runs only idle-priority work counts as free), where the client preempts
// the keeper at once. When the client has sent its next call and sleeps
// again, the keeper runs again, sees the call on the socket and wakes the
// reader, which the scheduler places on this same core for the same reason.
// Every wake-up stays on one awake core.
//
// The reader hands a reply over only while the keeper is held on the
// reader's core, and takes it back if the keeper has not picked it up by the
// end of the park (other work has that core); a keeper slow to pick replies
// up is left alone for a while. After a park without a call the reader
// waits on the socket itself, as before. Keepers work only while the machine
// has cores to spare (base::SpinWait's test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>

namespace halvora::nfs3 {

class ReplyKeeper {
 public:
  struct Options {
    // How long the reader stays parked: until the keeper has sent the reply
    // and the client's next call has come, at most this long. Longer than
    // the scheduler's tick, so that the wait arms no timer of its own: on a
    // virtual machine arming and cancelling one per call cost 17 µs of a
    // 54 µs round trip. It is also the longest a reply can wait for a
    // keeper that cannot run.
    std::chrono::nanoseconds park = std::chrono::milliseconds(5);
    // A keeper that took longer than this to pick a reply up shares its
    // core with other work: replies then go out directly for `rest`.
    std::chrono::nanoseconds slow_pickup = std::chrono::milliseconds(1);
    std::chrono::nanoseconds rest = std::chrono::seconds(1);
    // Whether keepers may work now (base::SpinWait's test by default).
    std::function<bool()> spare_cores;
    // The core the calling thread runs on (sched_getcpu by default).
    std::function<int()> current_core;
    // Sends without waiting (send(2) with MSG_DONTWAIT by default); -1 with
    // errno on failure.
    std::function<ssize_t(int fd, const char* data, size_t size)> send;
    // For tests: called on the keeper's thread when it sees a reply to take,
    // before it takes it (blocking here stands for other work on the core).
    std::function<void()> before_taking;
  };

  // For the connected socket fd, which must outlive every SendAndWatch.
  ReplyKeeper(int fd, Options opts);
  ~ReplyKeeper();
  ReplyKeeper(const ReplyKeeper&) = delete;
  ReplyKeeper& operator=(const ReplyKeeper&) = delete;

  struct Outcome {
    bool taken = false;  // false: nothing was sent, the caller sends it all
    ssize_t sent = 0;    // what send(2) returned for the reply (at most size)
    int err = 0;         // its errno when sent < 0
  };
  // Sends a reply (MSG_DONTWAIT: the caller sends what is left) through the
  // keeper, then parks the calling thread until the socket has something to
  // read or the park is over. Called by one thread at a time: the
  // connection's reader.
  Outcome SendAndWatch(const char* data, size_t size);

  // For tests: replies the keeper has sent.
  uint64_t sent_by_keeper() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace halvora::nfs3
