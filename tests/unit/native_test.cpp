/*
 * Follows a native message from its bytes to the reply: readNative takes a four-byte length and a
 * body from a descriptor, decodeNativeRequest fills a NativeRequest from the JSON, handleNative
 * turns a request into a reply object, and writeNative frames such an object for output. The tests
 * take these steps one at a time, with files as the channel. unicode::quote is tested here too;
 * its output appears inside the reply to an unknown command.
 */
#include "host/native.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "host/unicode.h"
#include "tests/support/process.h"

namespace embrix {
namespace {

TEST(NativeDecode, FillsFieldsByTheRequestRules) {
  struct Case {
    std::string_view json;
    NativeRequest want;
  };
  // Unknown members are skipped whatever their kind, and a bare null in place of the object gives
  // empty fields without an error.
  const Case cases[] = {
      {R"({"cmd":"status"})", {"status", "", ""}},
      {R"({"CMD":"status"})", {"status", "", ""}},
      {R"({"Cmd":"start","KEY":"ss://x","FingerPrint":"ab"})", {"start", "ss://x", "ab"}},
      {"{\"\u212aey\":\"k\"}", {"", "k", ""}},
      {R"({"cmd":"a","cmd":"b"})", {"b", "", ""}},  // later duplicate wins
      {R"({"cmd":"a","CMD":"b"})", {"b", "", ""}},
      {R"({"cmd":"status","cmd":null})", {"", "", ""}},  // a later null empties it
      {R"({"cmd":null})", {"", "", ""}},
      {R"({"cmd":"status","x":[1,{"y":2}],"n":5,"b":true,"o":{}})", {"status", "", ""}},
      {R"({"cmd ":"status","c":"x"})", {"", "", ""}},  // no trimming, no prefixes
      {"null", {"", "", ""}},
      {" \n{}\t", {"", "", ""}},
      {R"({"key":"\u003c\u0026\ud800"})", {"", "<&\xef\xbf\xbd", ""}},
      {"{\"key\":\"a\xff\"}", {"", "a\xef\xbf\xbd", ""}},
  };
  for (const auto& c : cases) {
    auto r = decodeNativeRequest(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message;
    EXPECT_EQ(r->Cmd, c.want.Cmd) << c.json;
    EXPECT_EQ(r->Key, c.want.Key) << c.json;
    EXPECT_EQ(r->Fingerprint, c.want.Fingerprint) << c.json;
  }
}

TEST(NativeDecode, FailsOnWrongKindsAndBrokenText) {
  struct Case {
    std::string_view json;
    std::string_view error;  // part of the message; empty: any
  };
  // The message names the field in its own spelling, not as sent: "Key" is reported as "key".
  const Case cases[] = {
      {R"({"cmd":5})", R"(number into text field "cmd")"},
      {R"({"cmd":true})", R"(bool into text field "cmd")"},
      {R"({"Key":["a"]})", R"(array into text field "key")"},
      {R"({"fingerprint":{}})", R"(object into text field "fingerprint")"},
      // the first wrong member is the one reported, even when overwritten later
      {R"({"key":1,"cmd":[],"cmd":"status"})", R"(number into text field "key")"},
      {R"({"cmd":"status","cmd":7,"cmd":"status"})", R"(number into text field "cmd")"},
      {R"("status")", "string"},
      {"[]", "array"},
      {"5", "number"},
      {"true", "bool"},
      {"", ""},
      {R"({"cmd":"status"}x)", ""},
      {R"({"cmd":"status"} {})", ""},
      {R"({"cmd":"status")", ""},
      {"nul", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeNativeRequest(c.json);
    ASSERT_FALSE(r) << c.json;
    // Searching for an empty string succeeds at position 0, so those cases accept any message.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.json << " gave " << r.error().message;
  }
}

TEST(NativeQuote, EscapesLikeADoubleQuotedLiteral) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Status", R"("Status")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"é ñ 日本 😀", R"("é ñ 日本 😀")"},
      {"\xff", R"("\xff")"},
      {"a\xc3(", R"("a\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u00a0\u0085\u2028\u200b\ufeff", R"("\u00a0\u0085\u2028\u200b\ufeff")"},
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
      {"\ue000", R"("\ue000")"},
      {"<&>", R"("<&>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::quote(c.in), c.out) << c.in;
}

TEST(NativeHandle, AnswersUnknownCommandsWithTheErrorReply) {
  struct Case {
    std::string_view request;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"({"cmd":"Status"})", R"({"error":"unknown cmd \"Status\"","ok":false})"},
      {R"({"cmd":" status"})", R"({"error":"unknown cmd \" status\"","ok":false})"},
      {"null", R"({"error":"unknown cmd \"\"","ok":false})"},
      {R"({"cmd":"<a&b>"})", R"({"error":"unknown cmd \"\u003ca\u0026b\u003e\"","ok":false})"},
      {R"({"cmd":"é\n"})", R"({"error":"unknown cmd \"é\\n\"","ok":false})"},
      {R"({"cmd":"\u2028"})", R"({"error":"unknown cmd \"\\u2028\"","ok":false})"},
      // repaired while reading, so the reply carries a real U+FFFD
      {"{\"cmd\":\"\xff\"}", "{\"error\":\"unknown cmd \\\"\xef\xbf\xbd\\\"\",\"ok\":false}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encode(handleNative(c.request)), c.reply);
}

TEST(NativeHandle, DecodingErrorsRunNoHandler) {
  for (std::string_view request : {R"({"cmd":5})", R"({"cmd":"status"}x)", "[1]", ""}) {
    const json::OutObject reply = handleNative(request);
    ASSERT_EQ(reply.size(), 2u) << request;
    // std::get throws on another alternative and at() on a missing key, so the reply's types are
    // checked as well as its values.
    EXPECT_EQ(std::get<bool>(reply.at("ok").v), false);
    const auto& error = std::get<std::string>(reply.at("error").v);
    EXPECT_TRUE(error.starts_with("json: ")) << error;
  }
}

// A file holding `bytes`, opened for reading at its start.
class InputFile {
 public:
  explicit InputFile(std::string_view bytes) : file_(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    // readNative reads the bare descriptor and sees nothing that still sits in the FILE buffer, so
    // the bytes are flushed and the offset, shared with the descriptor, is then set back to the
    // start.
    std::fflush(file_);
    std::rewind(file_);
  }
  ~InputFile() { std::fclose(file_); }
  // The FILE keeps ownership; the number is good while this object lives and must not be closed by
  // the user.
  int fd() const { return fileno(file_); }

 private:
  std::FILE* file_;
};

// Lowest byte first, whatever the machine's own byte order: prefix(1048577), which is 0x00100001,
// gives 01 00 10 00.
std::string prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

TEST(NativeRead, FramesAndEndsOfInput) {
  // cutOff stands for input that stops inside the prefix or the body; end for input that stops
  // before the first byte of either.
  enum Outcome { body, end, cutOff, refused };
  struct Case {
    std::string name;
    std::string input;
    Outcome outcome;
    std::string_view detail;  // body, or the error text
  };
  // The oversized prefixes have no body behind them, so the length must be judged before the body
  // is read, or these cases would give EOF.
  const Case cases[] = {
      {"empty input", "", end, "EOF"},
      {"one prefix byte", std::string(1, '\x05'), cutOff, "unexpected EOF"},
      {"three prefix bytes", std::string(3, '\x05'), cutOff, "unexpected EOF"},
      {"prefix alone", prefix(5), end, "EOF"},
      {"body cut short", prefix(20) + std::string(10, 'x'), cutOff, "unexpected EOF"},
      {"one byte body", prefix(1) + "x", body, "x"},
      {"length zero", prefix(0) + "{}", refused, "bad native message length 0"},
      {"length 2^20+1", prefix(1048577), refused, "bad native message length 1048577"},
      {"length 2^32-1", prefix(0xFFFFFFFF), refused, "bad native message length 4294967295"},
      {"extra bytes stay unread", prefix(2) + "{}" + prefix(0), body, "{}"},
  };
  for (const auto& c : cases) {
    InputFile in(c.input);
    auto r = readNative(in.fd());
    if (c.outcome == body) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, c.detail) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.detail) << c.name;
    const ErrorCode want = c.outcome == end      ? ErrorCode::endOfStream
                           : c.outcome == cutOff ? ErrorCode::unexpectedEnd
                                                 : ErrorCode::other;
    EXPECT_EQ(r.error().code, want) << c.name;
  }
}

TEST(NativeRead, TakesTheLargestRequestWhole) {
  // 2^20 bytes, one less than the length refused above, fixes the limit from its accepted side.
  const std::string big(1048576, 'x');
  InputFile in(prefix(1048576) + big);
  auto r = readNative(in.fd());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), big.size());
}

TEST(NativeRead, ReportsReadErrorsWithThePlatformText) {
  // -1 is never an open descriptor, so the read fails with EBADF. The text names /dev/stdin
  // whatever descriptor was passed.
  auto r = readNative(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read /dev/stdin: bad file descriptor");
  // The platform's own code, not one that reads as an end of the channel.
  EXPECT_EQ(r.error().code, std::errc::bad_file_descriptor);
}

TEST(NativeWrite, WritesLengthThenCompactText) {
  test::TempDir dir;
  const std::string path = dir / "out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const json::OutObject reply{{"ok", true}, {"label", "é<1>"}, {"port", 1080}};
  ASSERT_TRUE(writeNative(fd, reply));
  // The second message follows with nothing between them, so a reader finds it by the first length
  // alone.
  ASSERT_TRUE(writeNative(fd, fail(Error{"x"})));
  ::close(fd);
  // Sorted by name, not in the order given. The prefix counts bytes: é takes two, so this text is
  // 49 long though it has 48 characters.
  const std::string first = R"({"label":"é\u003c1\u003e","ok":true,"port":1080})";
  const std::string second = R"({"error":"x","ok":false})";
  EXPECT_EQ(test::readFile(path), prefix(static_cast<std::uint32_t>(first.size())) + first +
                                      prefix(static_cast<std::uint32_t>(second.size())) + second);
}

TEST(NativeWrite, ReportsWriteErrors) {
  // Open but not for writing, so the write fails with EBADF.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = writeNative(fd, fail(Error{"x"}));
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write /dev/stdout: bad file descriptor");
}

}  // namespace
}  // namespace embrix
