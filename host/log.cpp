#include "host/log.h"

#include <fcntl.h>
#include <sys/file.h>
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

// The shared log file when this process opened it by name, as a daemon does:
// then it is rotated and followed. Guarded by logMutex.
struct SharedLog {
  std::string path;
  int fd = -1;  // owned
  // Standard error (and output) are this very file, as the supervisor starts
  // a daemon: lines then go once, through standard error, and a rotation
  // moves standard error along with the log's own descriptor.
  bool viaStderr = false;
  bool stdoutToo = false;
};
SharedLog shared;

// Writes with a single write call (retried only when interrupted before
// writing anything), so a line is never split between writers.
bool writeOnce(int fd, std::string_view data) {
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(data.size());
}

bool sameFile(int a, int b) {
  struct stat fa {};
  struct stat fb {};
  return ::fstat(a, &fa) == 0 && ::fstat(b, &fb) == 0 && fa.st_dev == fb.st_dev &&
         fa.st_ino == fb.st_ino;
}

// Whether the file now at `path` is not the one `fd` writes to: another
// process rotated it, or it was removed.
bool movedAway(const std::string& path, int fd) {
  struct stat atPath {};
  struct stat ours {};
  if (::fstat(fd, &ours) != 0) return false;
  if (::stat(path.c_str(), &atPath) != 0) return true;
  return atPath.st_dev != ours.st_dev || atPath.st_ino != ours.st_ino;
}

// Points the shared log (and the standard streams that were it) at the file
// now at its path. Called with logMutex held.
void reopenShared() {
  const int fd = ::open(shared.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // keep writing where we did; better than nowhere
  if (shared.viaStderr) ::dup2(fd, STDERR_FILENO);
  if (shared.stdoutToo) ::dup2(fd, STDOUT_FILENO);
  ::close(shared.fd);
  shared.fd = fd;
  logFileFd = shared.viaStderr ? -1 : fd;
}

// Once the file passes its limit it becomes the one older file, and a fresh
// one takes its place. Of several daemons that see it at once, the one that
// holds the file's lock renames it; the others find it moved and follow.
void rotateIfFull() {
  struct stat st {};
  if (::fstat(shared.fd, &st) != 0 || st.st_size < static_cast<off_t>(kLogRotateBytes)) return;
  if (::flock(shared.fd, LOCK_EX | LOCK_NB) != 0) return;
  if (!movedAway(shared.path, shared.fd))
    (void)::rename(shared.path.c_str(), (shared.path + ".1").c_str());
  ::flock(shared.fd, LOCK_UN);
  reopenShared();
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
  // A stat per line is nothing at the rate a daemon logs, and it is what
  // keeps every daemon's lines in the current file after any one rotated it.
  if (shared.fd >= 0 && movedAway(shared.path, shared.fd)) reopenShared();
  // The file only gets lines standard error took whole, as the two outputs
  // are one writer.
  if (writeOnce(STDERR_FILENO, line) && logFileFd >= 0) writeOnce(logFileFd, line);
  if (shared.fd >= 0) rotateIfFull();
}

bool openSharedLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::lock_guard lock(logMutex);
  if (shared.fd >= 0) ::close(shared.fd);
  shared = SharedLog{path, fd, sameFile(fd, STDERR_FILENO), sameFile(fd, STDOUT_FILENO)};
  logFileFd = shared.viaStderr ? -1 : fd;
  return true;
}

void closeSharedLog() {
  std::lock_guard lock(logMutex);
  if (shared.fd < 0) return;
  ::close(shared.fd);
  shared = SharedLog{};
  logFileFd = -1;
}

void setLogFile(int fd) {
  // A daemon's standard error may already be the shared log file, as the
  // supervisor starts it: that file then takes each line once, not twice.
  const bool second = fd >= 0 && !sameFile(fd, STDERR_FILENO);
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
