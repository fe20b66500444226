// Helpers the tests share: temporary directories, child processes that are
// always stopped, free loopback ports, whole-file I/O and native framing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace embrix::test {

using namespace std::chrono_literals;

// The built host executable and the build and source trees.
inline std::string hostBinary() {
  return EMBRIX_HOST_BINARY;
}
inline std::string buildDir() {
  return EMBRIX_BUILD_DIR;
}
inline std::string sourceDir() {
  return EMBRIX_SOURCE_DIR;
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
// The full path of a program found through PATH (child processes are given
// paths, not names to look up). Throws std::runtime_error when it is absent.
std::string findProgram(const std::string& name);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Removes a file or a directory tree; missing paths are fine.
void removeAll(const std::string& path);

// Default member initializers let callers name only the fields they set
// (designated initializers) without -Wmissing-field-initializers noise.
struct ProcessOptions {
  std::vector<std::string> argv{};  // argv[0] is the program path
  // Environment changes on top of this process's own environment.
  std::vector<std::pair<std::string, std::string>> env{};
  std::vector<std::string> unsetEnv{};
  std::string cwd{};  // empty: this process's working directory
  // The child leads a process group of its own, so everything it starts
  // can be signalled at once through that group.
  bool ownProcessGroup = false;
};

// How a child ended: an exit status or a signal.
struct ExitStatus {
  int code = -1;   // set when the child exited
  int signal = 0;  // set when a signal ended it
  bool exited() const { return signal == 0 && code >= 0; }
};

struct RunResult {
  ExitStatus status{};
  bool timedOut = false;  // the child was killed because the timeout passed
  std::string out{};
  std::string err{};
};

// Runs a child to its end: feeds `input` to its standard input, then closes
// it; captures standard output and error. A child still running after
// `timeout` is killed (SIGKILL by its PID) and reaped.
RunResult runProcess(const ProcessOptions& options, std::string_view input = {},
                     std::chrono::milliseconds timeout = 20s);

// Owns a PID: at destruction sends SIGTERM, waits up to `grace`, then
// SIGKILL. Reaps the process when it is a child of this one; any other PID
// (a daemon a test's subject started) is only signalled.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid = -1, std::chrono::milliseconds grace = 3s)
      : pid_(pid), grace_(grace) {}
  ~ChildGuard() { stop(); }
  ChildGuard(ChildGuard&& other) noexcept;
  ChildGuard& operator=(ChildGuard&& other) noexcept;
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }
  // Stops the process now (as the destructor would); returns how it ended
  // when it was a child of this process.
  std::optional<ExitStatus> stop();
  // Waits for a child of this process to end by itself; nothing on timeout.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // Gives up ownership without signalling.
  pid_t release();

 private:
  pid_t pid_;
  std::chrono::milliseconds grace_;
  std::optional<ExitStatus> ended_;
};

// A running child with optional pipes to its standard streams. Standard
// streams without a pipe go to the files named (or /dev/null when empty).
struct SpawnOptions : ProcessOptions {
  bool pipeStdin = false;
  // Without a pipe: this descriptor (kept by the caller) as standard input,
  // or /dev/null when it is -1.
  int stdinFrom = -1;
  bool pipeStdout = false;
  std::string stdoutPath{};  // appended to; used when pipeStdout is false
  std::string stderrPath{};  // appended to
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  pid_t pid() const { return guard_.pid(); }
  ChildGuard& guard() { return guard_; }
  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return stdout_; }
  void closeStdin();
  void closeStdout();
  // Writes all of `data` to the child's standard input; false on failure.
  bool writeStdin(std::string_view data);
  // Reads exactly n bytes of standard output, or fewer at end of stream or
  // when the timeout passes.
  std::string readStdout(std::size_t n, std::chrono::milliseconds timeout = 10s);

 private:
  friend Child spawnProcess(const SpawnOptions& options);
  ChildGuard guard_;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Starts a child without waiting for it. Throws std::runtime_error when the
// program cannot be started.
Child spawnProcess(const SpawnOptions& options);

// The host in serve mode as the supervisor starts it (a loopback port of its
// choosing, the key file and record path given), with `home` as HOME and its
// standard output and error appended to `outPath`, and `env` added to the
// environment.
Child spawnServe(const std::string& home, const std::string& keyFile, const std::string& statePath,
                 const std::string& outPath,
                 const std::vector<std::pair<std::string, std::string>>& env = {});

// True when no process has this PID any more, or only a zombie waiting for
// a parent to reap it.
bool processGone(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago (bind port 0, read it,
// close). Other tests run at the same time, so use it at once.
int freePort();

// A TCP socket listening on 127.0.0.1 at a port the system chose (written
// to `port`); the caller owns and closes it. Throws when it cannot listen.
int listenLoopback(int& port);

// Polls `condition` every `step` until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = 20ms);

// Whole-file helpers; readFile gives nothing when the file cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Creates or truncates the file with `mode`; throws std::runtime_error on failure.
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// Native messaging frames: a 4-byte little-endian length, then the text.
std::string nativeFrame(std::string_view json);
// Splits a stream of reply frames; nothing when it ends inside a frame.
std::optional<std::vector<std::string>> splitFrames(std::string_view stream);

// The PIDs of every process now listed under /proc.
std::vector<pid_t> allPids();
// A process's arguments, first element first; empty once it is gone.
std::vector<std::string> cmdlineOf(pid_t pid);
// Living daemons ("serve" processes) whose command line names a file under `home`.
std::vector<pid_t> daemonsUnder(const std::string& home);

}  // namespace embrix::test
