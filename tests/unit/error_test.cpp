/*
 * Checks the two halves of an error: the text shown to people, which wrapping prefixes, and the
 * std::error_code that callers branch on. Errors are built with makeError, wrap and systemError
 * and compared with a literal text and code. Codes are compared exactly, by category and number,
 * and also loosely, against the portable std::errc conditions.
 */
#include "host/error.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <string>

namespace embrix {
namespace {

// Callers branch on codes and show texts; wrapping must keep the one and
// only prefix the other.
TEST(ErrorCodes, CodesCompareAndTextsStay) {
  struct Case {
    Error error;
    std::string message;
    std::error_code code;
  };
  // The expected system text is operation, target, colon, cause; an empty target drops out
  // together with its space. So "write tcp" with no target gives "write tcp: connection reset by
  // peer", and wrap then puts its own words and ": " in front while the code stays ECONNRESET in
  // the system category.
  const Case cases[] = {
      {Error{"plain"}, "plain", ErrorCode::other},
      {makeError("EOF", ErrorCode::endOfStream).error(), "EOF", ErrorCode::endOfStream},
      {wrap("failed to read salt", Error{"unexpected EOF", ErrorCode::unexpectedEnd}),
       "failed to read salt: unexpected EOF", ErrorCode::unexpectedEnd},
      {systemError("open", "/x", ENOENT), "open /x: no such file or directory",
       std::error_code(ENOENT, std::system_category())},
      {systemError("read tcp", "1.2.3.4:5", make_error_code(asio::error::connection_reset)),
       "read tcp 1.2.3.4:5: connection reset by peer",
       std::error_code(ECONNRESET, std::system_category())},
      {wrap("failed to read payload", systemError("write tcp", "", ECONNRESET)),
       "failed to read payload: write tcp: connection reset by peer",
       std::error_code(ECONNRESET, std::system_category())},
      {systemError("read", "", make_error_code(asio::error::eof)), "read: end of file",
       make_error_code(asio::error::eof)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.code, c.code) << c.message;
  }
}

// Asio's own category and errno both answer to the portable conditions.
TEST(ErrorCodes, PlatformCodesMatchPortableConditions) {
  EXPECT_EQ(systemError("connect", "", ECONNREFUSED).code, std::errc::connection_refused);
  EXPECT_EQ(systemError("connect", "", make_error_code(asio::error::network_unreachable)).code,
            std::errc::network_unreachable);
  EXPECT_EQ(systemError("read", "", make_error_code(asio::error::connection_reset)).code,
            std::errc::connection_reset);
  EXPECT_NE(systemError("connect", "", ECONNRESET).code, std::errc::connection_refused);
}

TEST(ErrorCodes, OwnCodesAreDistinctAndNamed) {
  const ErrorCode all[] = {ErrorCode::other,    ErrorCode::endOfStream, ErrorCode::unexpectedEnd,
                           ErrorCode::noRecord, ErrorCode::cancelled,   ErrorCode::closed};
  for (ErrorCode a : all) {
    const std::error_code code = a;
    // A std::error_code tests true when its number is not zero, so no value in the list may be 0.
    EXPECT_TRUE(code) << "a code of ours never reads as success";
    EXPECT_STREQ(code.category().name(), "embrix");
    EXPECT_NE(code.message(), "unknown error");
    // Six codes give 36 pairs: the 6 of a code with itself must compare equal and the other 30
    // unequal.
    for (ErrorCode b : all) EXPECT_EQ(a == b, code == std::error_code(b));
  }
  // The same number in the platform's category is another error.
  EXPECT_NE(std::error_code(ErrorCode::endOfStream),
            std::error_code(static_cast<int>(ErrorCode::endOfStream), std::system_category()));
}

}  // namespace
}  // namespace embrix
