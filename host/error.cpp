/*
 * Builds the text and code of failed platform operations. Both systemError overloads end in
 * joinSystem, which lays out the text; they differ in where the reason's wording comes from and
 * which category the code keeps. exceptionText sends a caught system_error back through the same
 * path, so its wording matches.
 */
#include "host/error.h"

#include <asio/error.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace embrix {

namespace {
std::string lowerFirst(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char can hold one for a
  // non-ASCII byte.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error joinSystem(std::string_view op, std::string_view object, std::string reason,
                 std::error_code code) {
  std::string m(op);
  // An empty object drops its space too: op "getwd" gives "getwd: reason".
  if (!object.empty()) m.append(" ").append(object);
  m.append(": ").append(reason);
  return Error{std::move(m), code};
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "embrix"; }
  std::string message(int value) const override {
    switch (static_cast<ErrorCode>(value)) {
      case ErrorCode::other:
        return "error";
      case ErrorCode::endOfStream:
        return "end of stream";
      case ErrorCode::unexpectedEnd:
        return "unexpected end of stream";
      case ErrorCode::noRecord:
        return "no record";
      case ErrorCode::cancelled:
        return "cancelled";
      case ErrorCode::closed:
        return "closed";
    }
    // Reached by values outside the enum, such as 0, since an error_code can hold any int.
    return "unknown error";
  }
};
}  // namespace

// Error codes compare equal only if they share one category object, so this single instance serves
// every ErrorCode.
const std::error_category& errorCategory() noexcept {
  static const Category category;
  return category;
}

std::string describeErrno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(err, buf, sizeof buf);
#else
  const char* text = strerror_r(err, buf, sizeof buf) == 0 ? buf : "unknown error";
#endif
  return lowerFirst(text);
}

Error systemError(std::string_view op, std::string_view object, int err) {
  return joinSystem(op, object, describeErrno(err), std::error_code(err, std::system_category()));
}

Error systemError(std::string_view op, std::string_view object, std::error_code ec) {
  // These two categories carry errno values, so the number alone picks the wording; ec keeps its
  // own category.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return joinSystem(op, object, describeErrno(ec.value()), ec);
  // Asio words some errno values its own way, and that wording stays; its
  // category answers to no portable condition, so the code becomes errno's.
  if (ec.category() == asio::error::get_system_category())
    return joinSystem(op, object, lowerFirst(ec.message()),
                      std::error_code(ec.value(), std::system_category()));
  return joinSystem(op, object, lowerFirst(ec.message()), ec);
}

std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    std::string op = e.what();
    // The library appends ": " and the code's message to what(). That ending is cut and rebuilt,
    // so "bind: Address already in use" becomes "bind: address already in use"; a text without it
    // is returned unchanged.
    const std::string reason = ": " + e.code().message();
    if (!op.ends_with(reason)) return op;
    op.resize(op.size() - reason.size());
    return systemError(op, "", e.code()).message;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace embrix
