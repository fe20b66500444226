#include "host/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace embrix {

namespace {
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error joinSystem(std::string_view op, std::string_view object, std::string reason, int err) {
  std::string m(op);
  if (!object.empty()) m.append(" ").append(object);
  m.append(": ").append(reason);
  return Error{std::move(m), err == ENOENT ? ErrorCode::noRecord : ErrorCode::other};
}
}  // namespace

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
  return joinSystem(op, object, describeErrno(err), err);
}

Error systemError(std::string_view op, std::string_view object, std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return systemError(op, object, ec.value());
  return joinSystem(op, object, lowerFirst(ec.message()), 0);
}

std::string exceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    std::string op = e.what();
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
