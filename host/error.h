// Errors are values: every fallible operation returns Result<T>, and a layer that
// adds context prefixes "what it was doing: " to the cause's text.
//
// Besides its text, which is for people, every error carries a std::error_code
// that callers branch on: one of ErrorCode below, or the platform's own code
// (errno, Asio's) for a failed platform operation, so that a refused connect
// compares equal to std::errc::connection_refused whatever its text says.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace embrix {

// Conditions callers branch on. Everything else is `other` (or a platform
// code) and is told apart only by its text.
enum class ErrorCode {
  other = 1,      // nothing to branch on
  endOfStream,    // the peer ended its stream at a message boundary
  unexpectedEnd,  // the peer ended its stream inside a message
  noRecord,       // the file asked for does not exist
  cancelled,      // a deadline passed or the caller gave up
  closed,         // the listener was closed under its accept loop
};

const std::error_category& errorCategory() noexcept;

inline std::error_code make_error_code(ErrorCode code) noexcept {
  return {static_cast<int>(code), errorCategory()};
}

}  // namespace embrix

template <>
struct std::is_error_code_enum<embrix::ErrorCode> : std::true_type {};

namespace embrix {

struct Error {
  std::string message;
  std::error_code code = ErrorCode::other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> makeError(std::string message,
                                        std::error_code code = ErrorCode::other) {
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

// "op object: reason" for a failed platform operation on errno `err`; the
// code is the errno's.
Error systemError(std::string_view op, std::string_view object, int err);
// The same for an Asio or other std::error_code, which the error keeps; an
// errno in Asio's category becomes one in std::system_category(), so that it
// compares equal to std::errc conditions.
Error systemError(std::string_view op, std::string_view object, std::error_code ec);

// An exception that escaped a task, worded like the errors logged otherwise:
// a platform error reads "op: reason" in lower case.
std::string exceptionText(const std::exception_ptr& failure);

}  // namespace embrix
