// The process log: one logger for the whole program, safe from any thread.
// Each line is "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message", written whole
// with one write under a lock.
#pragma once

#include <cstddef>
#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

#include "host/error.h"

namespace embrix {

// Writes one log line. Callers build the message themselves (no <format> on
// the compilers we support).
void logLine(std::string_view message,
             std::source_location where = std::source_location::current());

// The line logLine writes for `message` at `when` (local time), line feed included.
std::string formatLogLine(std::time_t when, std::string_view message,
                          const std::source_location& where);

// Adds a second output after standard error (serve mode's shared log file).
// Called once, before any other thread exists. The descriptor stays owned by
// the caller; pass -1 to go back to standard error only. A descriptor for the
// very file standard error already writes to adds nothing.
void setLogFile(int fd);

// The shared log file passes this many bytes, then it is rotated.
inline constexpr std::size_t kLogRotateBytes = std::size_t{1} << 20;

// Serve mode's shared log file, opened by name (append, mode 0600) and added
// after standard error; false when it cannot be opened. Once it passes
// kLogRotateBytes it is renamed to "<path>.1" (replacing the older one) and a
// new file is started; lines written after any process rotated it go to the
// new file, and so does standard error when it was that file.
bool openSharedLog(const std::string& path);
void closeSharedLog();

// Logs the error, prints its text alone on standard error and ends the
// process with status 1 at once.
[[noreturn]] void fatal(const Error& error,
                        std::source_location where = std::source_location::current());

}  // namespace embrix
