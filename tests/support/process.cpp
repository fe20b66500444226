/*
 * Starts, feeds, watches and stops child processes for the tests, and holds the file, port and
 * framing helpers around them. runProcess() and spawnProcess() both go through startChild(), which
 * forks and learns of a failed exec over a pipe. The PID then passes to a ChildGuard, which reaps
 * the child and remembers how it ended; runProcess() keeps its guard to itself, while
 * spawnProcess() returns one inside a Child together with the parent's pipe ends. Time limits are
 * measured on the steady clock, so changes to the system time do not affect them.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "host/unique_fd.h"

extern char** environ;

namespace embrix::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so nothing that could change it may come between the failed call and
// this one.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Writing to a child that has gone must give EPIPE here, not end the test.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Returns the read end first. Both ends are close-on-exec, so a child keeps only the ends
// execChild() installs; a stray write end in another child would hold back end of stream.
std::pair<UniqueFd, UniqueFd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(errnoText("pipe"));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd openFile(const std::string& path, int flags) {
  // An empty path stands for /dev/null. The 0600 mode matters only when O_CREAT makes a new file.
  const int fd = ::open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(errnoText("open " + path));
  return UniqueFd(fd);
}

// An exit with status 3 gives code 3 and signal 0; a death by SIGKILL leaves code at -1 and sets
// signal to 9.
ExitStatus decodeStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// The map keeps one value per name. Names are unset before the additions are applied, so a name in
// both lists ends up set. Entries are split at the first '=', so "A=b=c" keeps "b=c" as its value.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& name : options.unsetEnv) vars.erase(name);
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers refer to the strings' own buffers, so the vector must stay alive and unchanged
// until exec. The closing null marks the end of the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls between fork and exec: the test process may
// have threads.
[[noreturn]] void execChild(const char* cwd, bool ownGroup, int in, int out, int err, char** argv,
                            char** envp, int errorPipe) {
  if (ownGroup) ::setpgid(0, 0);
  const int targets[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    // A descriptor already in its place only needs its close-on-exec flag cleared: dup2 onto
    // itself would change nothing and exec would then close it. Copies made by dup2 start with the
    // flag clear.
    if (targets[i] == i) {
      ::fcntl(i, F_SETFD, 0);
    } else if (::dup2(targets[i], i) < 0) {
      break;
    }
  }
  // Ignored signals stay ignored across exec, and ignoreSigpipe() has done that to SIGPIPE in the
  // parent, so the default is restored for the new program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // The signal mask also survives exec, so signals blocked in the forking thread would stay
  // blocked in the child.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (cwd == nullptr || ::chdir(cwd) == 0) ::execve(argv[0], argv, envp);
  // Reached only when chdir or execve has failed, since a successful exec does not return. The
  // error number goes to startChild(), which turns it into an exception.
  const int e = errno;
  (void)!::write(errorPipe, &e, sizeof e);
  ::_exit(127);
}

// Starts the child with the given standard streams; throws when it cannot
// be started (the exec failure is reported back through a pipe).
pid_t startChild(const ProcessOptions& options, int in, int out, int err) {
  ignoreSigpipe();
  if (options.argv.empty()) throw std::runtime_error("spawn: empty argument list");
  // Everything that allocates memory happens before the fork, because the child may not allocate
  // between fork and exec.
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = buildEnvironment(options);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  auto [errRead, errWrite] = makePipe();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(errnoText("fork"));
  if (pid == 0) {
    execChild(options.cwd.empty() ? nullptr : options.cwd.c_str(), options.ownProcessGroup, in, out,
              err, argv.data(), envp.data(), errWrite.get());
  }
  // Set from both sides, so the group exists whichever runs first.
  if (options.ownProcessGroup) ::setpgid(pid, pid);
  // The parent must close its write end before reading, or the read would never see end of stream.
  // A successful exec closes the child's copy and the read returns 0.
  errWrite.reset();
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(errRead.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  // Bytes in the pipe mean that the exec failed. The child is reaped here because no guard owns it
  // yet.
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    errno = childErrno;
    throw std::runtime_error(errnoText("exec " + options.argv[0]));
  }
  return pid;
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; false at end of stream or on error.
bool drain(int fd, std::string& into) {
  // Needs a non-blocking descriptor, since it keeps reading until the pipe is empty.
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means empty for now with the stream still open, so the caller keeps the descriptor;
    // end of stream and real errors make it close it.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so afterwards
  // this string holds the real name.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/embrix-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(errnoText("mkdtemp"));
  path_ = pattern;
}

TempDir::~TempDir() {
  removeAll(path_);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void removeAll(const std::string& path) {
  std::error_code ec;
  // A test may have taken permissions away; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are left alone because chmod would follow them and change something outside the
    // tree. The iterator enters a directory only when advanced, so its permissions are restored in
    // time.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  // The error_code overload does not throw for filesystem errors, which matters because the
  // TempDir destructor calls this.
  std::filesystem::remove_all(path, ec);
}

RunResult runProcess(const ProcessOptions& options, std::string_view input,
                     std::chrono::milliseconds timeout) {
  auto [inRead, inWrite] = makePipe();
  auto [outRead, outWrite] = makePipe();
  auto [errRead, errWrite] = makePipe();
  const pid_t pid = startChild(options, inRead.get(), outWrite.get(), errWrite.get());
  // With no grace period, leaving this function early through an exception sends SIGKILL right
  // after SIGTERM if the child is still there.
  ChildGuard guard(pid, 0ms);
  // The child's ends are closed here so that the output pipes can reach end of stream once no
  // other process holds them.
  inRead.reset(), outWrite.reset(), errWrite.reset();
  // One loop serves all three pipes. A blocking write to a full input pipe could hang for good
  // while the child is itself stuck on a full output pipe.
  for (int fd : {inWrite.get(), outRead.get(), errRead.get()}) setNonBlocking(fd);
  if (input.empty()) inWrite.reset();

  RunResult result;
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> exitedAt;
  while (outRead.get() >= 0 || errRead.get() >= 0) {
    if (!exitedAt) {
      if (auto st = guard.wait(0ms)) {
        result.status = *st;
        exitedAt = Clock::now();
      }
    }
    // A grandchild may hold the pipes open; stop reading soon after the child ends.
    if (exitedAt && Clock::now() - *exitedAt > 2s) break;
    if (Clock::now() >= deadline) break;
    // poll skips negative descriptors, so closed streams drop out by themselves. The 50 ms limit
    // lets the loop check the child's exit and the deadline even when no data moves.
    pollfd fds[3] = {
        {inWrite.get(), POLLOUT, 0}, {outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    ::poll(fds, 3, 50);
    if (inWrite.get() >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(inWrite.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // A full pipe or an interruption is retried on a later pass; other errors, such as EPIPE,
      // end the feeding. Closing after the last byte gives the child its end of input.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) inWrite.reset();
    }
    // Tests for any event, not just POLLIN, because a closed pipe may report only a hang-up;
    // drain() then finds the end of stream.
    if (outRead.get() >= 0 && fds[1].revents && !drain(outRead.get(), result.out)) outRead.reset();
    if (errRead.get() >= 0 && fds[2].revents && !drain(errRead.get(), result.err)) errRead.reset();
  }
  // The child may have closed both outputs and still be running, so it gets whatever is left of
  // the timeout before it is killed.
  if (!exitedAt) {
    if (auto st = guard.wait(
            Clock::now() < deadline
                ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                : 0ms)) {
      result.status = *st;
    } else {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      if (auto killed = guard.wait(10s)) result.status = *killed;
    }
  }
  // Collects what arrived after the last poll. The descriptors are non-blocking, so a grandchild
  // that still holds a pipe open cannot stall this.
  if (outRead.get() >= 0) drain(outRead.get(), result.out);
  if (errRead.get() >= 0) drain(errRead.get(), result.err);
  return result;
}

// The source is left with -1, which makes its destructor do nothing, so the two guards cannot both
// signal the PID.
ChildGuard::ChildGuard(ChildGuard&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), grace_(other.grace_), ended_(other.ended_) {}

ChildGuard& ChildGuard::operator=(ChildGuard&& other) noexcept {
  if (this != &other) {
    // Stops the process held so far, which would otherwise be left running once pid_ is
    // overwritten.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    grace_ = other.grace_;
    ended_ = other.ended_;
  }
  return *this;
}

pid_t ChildGuard::release() {
  return std::exchange(pid_, -1);
}

std::optional<ExitStatus> ChildGuard::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return ended_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child can be reaped only once, so the result is kept for later calls. Clearing pid_
      // prevents a signal to a number the system may since have given to another process.
      ended_ = decodeStatus(status);
      pid_ = -1;
      return ended_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;  // not a child of ours
    // Comes after the first waitpid, so a timeout of 0 ms still makes one check.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<ExitStatus> ChildGuard::stop() {
  if (pid_ <= 0) return ended_;
  // wait() clears pid_ when it reaps the child, so the signals and checks below use this copy.
  const pid_t pid = pid_;
  siginfo_t info{};
  // Asks only whether the PID is a child of this process: WNOHANG keeps the call from blocking,
  // and WNOWAIT leaves an ended child to be reaped by wait().
  const bool ours =
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  auto gone = [&] {
    if (ours) return wait(0ms).has_value();
    return processGone(pid);
  };
  if (!gone()) {
    ::kill(pid, SIGTERM);
    if (!waitUntil(gone, grace_, 5ms)) {
      ::kill(pid, SIGKILL);
      waitUntil(gone, 10s, 5ms);
    }
  }
  pid_ = -1;
  // The exit status of a process that is not a child cannot be collected, so nothing is returned
  // for it.
  return ours ? ended_ : std::nullopt;
}

// The pipes close before guard_ is destroyed, so the child's input has ended by the time SIGTERM
// is sent.
Child::~Child() {
  closeStdin();
  closeStdout();
}

Child::Child(Child&& other) noexcept
    : guard_(std::move(other.guard_)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    closeStdin();
    if (stdout_ >= 0) ::close(stdout_);
    guard_ = std::move(other.guard_);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
  }
  return *this;
}

void Child::closeStdin() {
  if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
}

void Child::closeStdout() {
  if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
}

// Returns false when the child no longer reads, because SIGPIPE is ignored and the write fails
// with EPIPE instead. The write may block while the pipe is full.
bool Child::writeStdin(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Child::readStdout(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = Clock::now() + timeout;
  while (out.size() < n && stdout_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{stdout_, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the loop, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    // Never asks for more than is still missing, so later output stays in the pipe for the next
    // call.
    const ssize_t r = ::read(stdout_, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

Child spawnProcess(const SpawnOptions& options) {
  UniqueFd in, out, inParent, outParent;
  if (options.pipeStdin) {
    std::tie(in, inParent) = makePipe();
  } else if (options.stdinFrom >= 0) {
    in = UniqueFd(::fcntl(options.stdinFrom, F_DUPFD_CLOEXEC, 3));
  } else {
    in = openFile("", O_RDONLY);
  }
  if (options.pipeStdout) {
    std::tie(outParent, out) = makePipe();
  } else {
    out = openFile(options.stdoutPath, O_WRONLY | O_CREAT | O_APPEND);
  }
  // Output and errors may go to the same file, as in spawnServe(); O_APPEND puts each write at the
  // end, so the two do not overwrite each other.
  UniqueFd err = openFile(options.stderrPath, O_WRONLY | O_CREAT | O_APPEND);
  Child child;
  child.guard_ = ChildGuard(startChild(options, in.get(), out.get(), err.get()));
  // Ownership of the parent's ends passes to the Child. The child's ends close when this function
  // returns, so readStdout() can see end of stream.
  child.stdin_ = inParent.release();
  child.stdout_ = outParent.release();
  return child;
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // Where PID 1 does not reap, an orphan that died may stay a zombie for good.
  const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The process may have vanished since the kill check; a caller that polls finds that out on its
  // next try.
  if (!stat) return false;
  // The name in parentheses may itself contain ')', so the last one is used. In "12 (a) b) Z 1" it
  // is at index 8, and the state letter follows at index 10.
  const auto paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

int freePort() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) throw std::runtime_error(errnoText("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(errnoText("bind 127.0.0.1:0"));
  return ntohs(addr.sin_port);
}

int listenLoopback(int& port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s.get(), 64) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(errnoText("listen on 127.0.0.1:0"));
  port = ntohs(addr.sin_port);
  // Hands the descriptor to the caller; on the throwing path above, the UniqueFd still closes it.
  return s.release();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Tested before the clock, so the condition runs at least once, even with a zero timeout, and
    // once more after the last sleep.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Reads until end of file instead of asking for the size, which also suits /proc files, whose
// reported size is 0.
std::optional<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode applies only to a file created here and is reduced by the umask; an existing file
  // keeps its permissions.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) throw std::runtime_error(errnoText("open " + path));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(errnoText("write " + path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string nativeFrame(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  // Lowest byte first: a length of 300 is 0x12C and becomes the bytes 2C 01 00 00.
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  out.append(json);
  return out;
}

std::optional<std::vector<std::string>> splitFrames(std::string_view stream) {
  std::vector<std::string> frames;
  while (!stream.empty()) {
    if (stream.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    // Builds the length from the highest byte down, so 2C 01 00 00 gives 300. The cast to unsigned
    // char keeps bytes above 0x7F from being sign-extended.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(stream[i]);
    stream.remove_prefix(4);
    if (stream.size() < n) return std::nullopt;
    frames.emplace_back(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  return frames;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  throw std::runtime_error(name + " not found in PATH");
}

Child spawnServe(const std::string& home, const std::string& keyFile, const std::string& statePath,
                 const std::string& outPath,
                 const std::vector<std::pair<std::string, std::string>>& env) {
  SpawnOptions options;
  options.argv = {hostBinary(), "serve", "--listen",     "127.0.0.1:0",
                  "--key-file", keyFile, "--state-file", statePath};
  options.env = {{"HOME", home}};
  // The caller's pairs come after HOME, and buildEnvironment() lets later ones win, so `env` can
  // replace HOME.
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.stdoutPath = outPath;
  options.stderrPath = outPath;
  return spawnProcess(options);
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Only names made up entirely of digits are processes; /proc lists other entries as well.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

std::vector<std::string> cmdlineOf(pid_t pid) {
  std::vector<std::string> args;
  auto text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return args;
  std::string_view rest(*text);
  while (!rest.empty()) {
    // Each argument ends with a NUL, so "a\0b\0" gives "a" and "b", and empty arguments are kept.
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

// Living daemons whose command line names a file under `home`.
std::vector<pid_t> daemonsUnder(const std::string& home) {
  std::vector<pid_t> found;
  for (pid_t pid : allPids()) {
    const auto args = cmdlineOf(pid);
    // A process that ended after the listing, or is a zombie, has no arguments and is skipped
    // here.
    if (args.size() < 2 || args[1] != "serve") continue;
    for (const auto& a : args) {
      // The added slash keeps a home of /tmp/a from matching files under /tmp/ab.
      if (a.starts_with(home + "/")) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace embrix::test
