// The error value every package returns instead of throwing.
//
// An Error carries the message the user or the log sees ("open sqlite: " +
// cause), a kind that callers branch on (a protocol server maps kinds to its
// status codes), the errno when a system call failed, and an optional code
// that identifies one fixed error value (db::ErrNotFound and friends) through
// any number of wrappings, the way errors.Is would.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace halvora::base {

enum class ErrorKind {
  kOther,
  kNotFound,
  kExists,
  kNotDir,
  kIsDir,
  kNotEmpty,
  kPermission,
  kInvalid,
  kStale,
  kBadHandle,
  kNotSupported,
  kNoSpace,
  kNameTooLong,
  kCancelled,
  kTimeout,
  kUnavailable,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int err_no = 0,
                 std::string code = {})
      : message_(std::move(message)), kind_(kind), errno_(err_no), code_(std::move(code)) {}

  // A system call's failure: the message is prefix + ": " + strerror(e)
  // (or strerror alone with no prefix) and the kind is derived from e.
  static Error FromErrno(std::string_view prefix, int e);
  // A fixed error value: same text, kind and code every time.
  static Error Sentinel(std::string code, std::string message, ErrorKind kind) {
    return Error(std::move(message), kind, 0, std::move(code));
  }

  // "prefix: message", keeping kind, errno and code.
  Error Wrap(std::string_view prefix) const;

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  int err_no() const { return errno_; }
  const std::string& code() const { return code_; }

  // True when this error is, or wraps, the fixed error value target.
  bool Is(const Error& target) const { return !target.code_.empty() && target.code_ == code_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
  std::string code_;
};

ErrorKind KindFromErrno(int e);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> FailErrno(std::string_view prefix, int e) {
  return std::unexpected<Error>(Error::FromErrno(prefix, e));
}

}  // namespace halvora::base
