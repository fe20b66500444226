// Errors are values: every fallible operation returns Result<T>, and a layer that
// adds context prefixes "what it was doing: " to the cause's text.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace embrix {

// Conditions callers branch on. Everything else is `other` and is told apart
// only by its text, which is for people.
enum class ErrorCode {
  other,
  endOfStream,    // the peer ended its stream at a message boundary
  unexpectedEnd,  // the peer ended its stream inside a message
  noRecord,       // the file asked for does not exist
  cancelled,      // a deadline passed or the caller gave up
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> makeError(std::string message, ErrorCode code = ErrorCode::other) {
  return std::unexpected<Error>(Error{std::move(message), code});
}

// "context: cause", keeping the cause's code so callers can still branch on it.
inline Error wrap(std::string_view context, const Error& cause) {
  std::string m;
  m.reserve(context.size() + 2 + cause.message.size());
  m.append(context).append(": ").append(cause.message);
  return Error{std::move(m), cause.code};
}

// The platform's wording of errno, with its first letter in lower case
// ("no such file or directory").
std::string describeErrno(int err);

// "op object: reason" for a failed platform operation on errno `err`.
Error systemError(std::string_view op, std::string_view object, int err);
// The same for an Asio or other std::error_code.
Error systemError(std::string_view op, std::string_view object, std::error_code ec);

// An exception that escaped a task, worded like the errors logged otherwise:
// a platform error reads "op: reason" in lower case.
std::string exceptionText(const std::exception_ptr& failure);

}  // namespace embrix
