// A call that changes something (makes, removes or renames a file) may be
// carried out and its answer still lost: the server dies between the commit
// and the reply. Its client sends it again, and the new server would answer
// it against the state the first attempt left ("no such file" for a rename
// that in fact landed). So the thread answering such a call names it here,
// and the store writes that name in the same commit as the change: whatever
// server later meets the call again can tell it was done.
//
// A name is the call's own identity, as its client keeps it across resends
// (the RPC's transaction id, its sender and its arguments, or an exclusive
// create's verifier); empty outside a scope.
#pragma once

#include <string>
#include <string_view>

namespace halvora::base {

namespace answering_call_detail {
inline thread_local const std::string* current = nullptr;
}  // namespace answering_call_detail

class AnsweringCall {
 public:
  explicit AnsweringCall(const std::string& key) : prev_(answering_call_detail::current) {
    answering_call_detail::current = &key;
  }
  ~AnsweringCall() { answering_call_detail::current = prev_; }
  AnsweringCall(const AnsweringCall&) = delete;
  AnsweringCall& operator=(const AnsweringCall&) = delete;

 private:
  const std::string* prev_;
};

// The call this thread is answering, or "" when none.
inline std::string_view CurrentCall() {
  const std::string* k = answering_call_detail::current;
  return k == nullptr ? std::string_view() : std::string_view(*k);
}

}  // namespace halvora::base
