/*
 * Tests the layout of log lines, the second output to a file, rotation of a shared log and fatal's
 * exit. The small guard classes change state of the whole process (standard error's descriptor,
 * the logger's file, the TZ variable) and undo it when they go out of scope. Because destruction
 * runs in reverse, the order in which guards and threads are declared decides what is still in
 * place when the last line is written.
 */
#include "host/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
// GCC 12 warns falsely inside <regex>'s std::function when the sanitizers
// are on; nothing here is uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <thread>

#include "tests/support/process.h"

namespace embrix {
namespace {

std::size_t countLines(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Points standard error somewhere else for the life of the object.
class StderrRedirect {
 public:
  // The duplicate must be taken first, since dup2 closes what STDERR_FILENO referred to. The
  // caller keeps ownership of fd and closes it itself.
  explicit StderrRedirect(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrRedirect() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Sends log lines to a file as well, for the life of the object.
class LogFile {
 public:
  explicit LogFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {
    setLogFile(fd_);
  }
  ~LogFile() {
    // Detached before the close, so the logger is not left with a descriptor number that may be
    // given to another file.
    setLogFile(-1);
    ::close(fd_);
  }

 private:
  int fd_;
};

// Switches the process's time zone for the life of the object; tzset makes the C library reread TZ
// after both changes. An unset TZ is remembered as nullopt and unset again, which differs from
// restoring an empty value.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Copied, because the later setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LogFormat, StampsLocalTimeFileAndLine) {
  TimeZone tz("UTC0");
  const auto where = std::source_location::current();
  const std::string at = "log_test.cpp:" + std::to_string(where.line()) + ": ";
  struct Case {
    std::time_t when;
    std::string_view message;
    std::string want;
  };
  // A line feed is added when the message lacks one at its end; one already there is not doubled,
  // and a second one is kept.
  const Case cases[] = {
      {1738573625, "native: x", "2025/02/03 09:07:05 " + at + "native: x\n"},
      {0, "", "1970/01/01 00:00:00 " + at + "\n"},
      {1735689599, "ends with a line feed\n",
       "2024/12/31 23:59:59 " + at + "ends with a line feed\n"},
      {1735689599, "two\n\n", "2024/12/31 23:59:59 " + at + "two\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLogLine(c.when, c.message, where), c.want);
}

TEST(LogFormat, UsesTheLocalTimeZone) {
  TimeZone tz("XYZ-5");  // five hours east of UTC, no daylight saving
  // The same instant reads 09:07:05 under UTC0 in the test above. A POSIX TZ offset counts
  // westward, so -5 adds five hours.
  EXPECT_TRUE(formatLogLine(1738573625, "m", std::source_location::current())
                  .starts_with("2025/02/03 14:07:05 log_test.cpp:"));
}

TEST(LogLine, WritesWholeLinesToStandardErrorThenTheFile) {
  test::TempDir dir;
  const std::string errPath = dir / "stderr", filePath = dir / "host.log";
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(errFd, 0);
  int line = 0;
  {
    StderrRedirect redirect(errFd);
    logLine("before the file");
    LogFile file(filePath);
    // logLine must stay on the very next line, as the expected shape contains its number.
    line = __LINE__ + 1;
    logLine("hello <world>");
  }
  ::close(errFd);
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:)" +
                         std::to_string(line) + R"(: hello <world>\n)");
  const auto err = test::readFile(errPath), file = test::readFile(filePath);
  ASSERT_TRUE(err && file);
  EXPECT_TRUE(std::regex_match(*file, shape)) << *file;
  EXPECT_NE(err->find("before the file\n"), std::string::npos);
  EXPECT_TRUE(err->ends_with(*file)) << *err;
}

TEST(LogLine, SkipsTheFileWhenStandardErrorFails) {
  test::TempDir dir;
  // Writing to a descriptor opened for reading fails with EBADF.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  {
    StderrRedirect redirect(readOnly);
    LogFile file(dir / "host.log");
    logLine("lost");
  }
  ::close(readOnly);
  // LogFile has created the file, so an empty text means that it exists and nothing was written.
  EXPECT_EQ(test::readFile(dir / "host.log"), "");
}

TEST(LogLine, LinesFromManyThreadsNeverInterleave) {
  test::TempDir dir;
  const int devNull = ::open("/dev/null", O_WRONLY);
  constexpr int kThreads = 8, kLines = 200;
  {
    StderrRedirect redirect(devNull);
    LogFile file(dir / "host.log");
    // Declared last, so the jthreads are joined first, while the file and the redirect still
    // stand.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // The letter follows from the thread number, 2 giving c, so a line mixing two threads
        // fails the regex match or the comparison below.
        const std::string text = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
        for (int i = 0; i < kLines; ++i) logLine(text);
      });
    }
  }
  ::close(devNull);
  const auto text = test::readFile(dir / "host.log");
  ASSERT_TRUE(text);
  const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: thread (\d) ([a-z]+))");
  std::size_t lines = 0, start = 0;
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text->substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[2].str(), std::string(300, static_cast<char>('a' + std::stoi(m[1].str()))));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kLines});
}

// Rotated by this process, or by another one (a rename under it): either
// way the next line goes to the file now at the path, and standard error
// follows when it was that file.
TEST(LogLine, SharedLogRotatesAtItsLimitAndFollowsTheCurrentFile) {
  test::TempDir dir;
  const std::string path = dir / "host.log";
  const std::string older = path + ".1";
  for (const bool stderrIsTheLog : {false, true}) {
    SCOPED_TRACE(stderrIsTheLog ? "standard error is the log" : "standard error elsewhere");
    ::unlink(path.c_str());
    ::unlink(older.c_str());
    const int err = stderrIsTheLog ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)
                                   : ::open("/dev/null", O_WRONLY);
    {
      StderrRedirect redirect(err);
      ASSERT_TRUE(openSharedLog(path));
      logLine("first");
      test::writeFile(path, std::string(kLogRotateBytes, 'x') + "\n");  // as another writer
      logLine("over the limit");
      logLine("after rotation");
      // The line that finds the file over the limit still lands in it, and the next one starts the
      // fresh file.
      EXPECT_TRUE(test::readFile(older).value_or("").ends_with(": over the limit\n"));
      EXPECT_TRUE(test::readFile(path).value_or("").ends_with(": after rotation\n"));
      EXPECT_EQ(test::readFile(path).value_or("").find('x'), std::string::npos);

      ASSERT_EQ(::rename(path.c_str(), older.c_str()), 0);  // another daemon rotated it
      logLine("moved under us");
      ::fsync(STDERR_FILENO);
      // Written past the logger: it reaches the new file just in the pass where the logger has
      // moved descriptor 2 there as well.
      std::fputs("plain stderr line\n", stderr);
      std::fflush(stderr);
      closeSharedLog();
    }
    ::close(err);
    const std::string now = test::readFile(path).value_or("");
    EXPECT_TRUE(now.find(": moved under us\n") != std::string::npos) << now;
    // A second copy would mean the line went to the same file both through standard error and
    // through the log's own descriptor.
    EXPECT_EQ(countLines(now, ": moved under us"), 1u) << now;
    EXPECT_EQ(now.find("plain stderr line") != std::string::npos, stderrIsTheLog) << now;
  }
}

TEST(LogFatal, LogsPrintsTheTextAloneAndExitsWithOne) {
  // fatal ends the process, so it runs in a child. The threadsafe style starts the test program
  // afresh for it instead of running on in a bare fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // POSIX extended syntax: no \d here.
  EXPECT_EXIT(fatal(Error{"listen tcp 127.0.0.1:1: bind: permission denied"}),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} log_test[.]cpp:[0-9]+: "
              "listen tcp 127[.]0[.]0[.]1:1: bind: permission denied\n"
              "listen tcp 127[.]0[.]0[.]1:1: bind: permission denied\n$");
}

}  // namespace
}  // namespace embrix
