#include "host/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace embrix {

namespace {

std::mutex logMutex;
int logFileFd = -1;  // guarded by logMutex

// Writes with a single write call (retried only when interrupted before
// writing anything), so a line is never split between writers.
bool writeOnce(int fd, std::string_view data) {
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(data.size());
}

// A daemon's standard error may already be the shared log file, as the
// supervisor starts it: that file then takes each line once, not twice.
bool isStandardError(int fd) {
  struct stat file {};
  struct stat err {};
  return ::fstat(fd, &file) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         file.st_dev == err.st_dev && file.st_ino == err.st_ino;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message,
                          const std::source_location& where) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[80];  // room for any int the compiler can imagine
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.append(baseName(where.file_name()))
      .append(":")
      .append(std::to_string(where.line()))
      .append(": ")
      .append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message, std::source_location where) {
  const std::string line = formatLogLine(std::time(nullptr), message, where);
  std::lock_guard lock(logMutex);
  // The file only gets lines standard error took whole, as the two outputs
  // are one writer.
  if (writeOnce(STDERR_FILENO, line) && logFileFd >= 0) writeOnce(logFileFd, line);
}

void setLogFile(int fd) {
  const bool second = fd >= 0 && !isStandardError(fd);
  std::lock_guard lock(logMutex);
  logFileFd = second ? fd : -1;
}

void fatal(const Error& error, std::source_location where) {
  logLine(error.message, where);
  std::string text = error.message + "\n";
  writeOnce(STDERR_FILENO, text);
  ::_exit(1);
}

}  // namespace embrix
