#include "host/daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "host/access_key.h"
#include "host/exepath.h"
#include "host/fileio.h"
#include "host/health.h"
#include "host/secret_memory.h"
#include "host/start_watch.h"
#include "host/unique_fd.h"

extern char** environ;

namespace embrix {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartWait = 8s;
constexpr auto kStartPoll = 80ms;
constexpr auto kHealthTimeout = 250ms;
constexpr auto kGracePeriod = 3s;
constexpr auto kGracePoll = 50ms;
// A start holding the lock takes at most about 3 s of stopping and 8 s of
// waiting; past this the holder is stuck and we go on without the lock.
constexpr auto kLockWait = 15s;
constexpr auto kLockPoll = 20ms;

void setCloseOnExec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// A PID from a record that pid_t cannot hold would be truncated into
// someone else's process (or a process group), so it never counts.
bool signallablePid(std::int64_t pid) {
  return pid >= 1 && pid <= std::numeric_limits<pid_t>::max();
}

// Daemons are never waited for, so one this process started would linger as
// a zombie that still answers signal 0. ECHILD (not our child) is the usual
// case and harmless.
void reapIfOurs(pid_t pid) {
  while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
}

bool waitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Serialises starts of one tunnel across native-mode processes, so two of
// them starting the same key at once end with one daemon. The lock lives
// outside "tunnels" and "keys", whose contents other parts read. Failing to
// take it is not an error: the start goes on unserialised.
class TunnelLock {
 public:
  explicit TunnelLock(std::string_view fingerprint) {
    auto dir = dataDir();
    if (!dir) return;
    const std::string lockDir = *dir + "/locks";
    if (::mkdir(lockDir.c_str(), 0700) != 0 && errno != EEXIST) return;
    const std::string path = lockDir + "/" + sanitizeFP(fingerprint) + ".lock";
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) return;
    const auto deadline = Clock::now() + kLockWait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) {
        fd_.reset();
        return;
      }
      std::this_thread::sleep_for(kLockPoll);
    }
  }
  // Closing the descriptor releases the lock.

 private:
  UniqueFd fd_;
};

std::optional<daemonState> healthyRecord(const std::string& path) {
  auto record = readTunnelState(path);
  if (!record || !*record || !daemonHealthy(*record)) return std::nullopt;
  return **record;
}

Result<UniqueFd> openSharedLog(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(systemError("open", path, errno));
  return fd;
}

// The daemon's command line: both paths absolute, port 0 so the system
// picks a free loopback port.
std::vector<std::string> daemonArguments(const std::string& executable, const std::string& keyPath,
                                         const std::string& recordPath) {
  return {executable,   "serve", "--listen",     "127.0.0.1:0",
          "--key-file", keyPath, "--state-file", recordPath};
}

// Starts `argv` in a session of its own with /dev/null as standard input and
// `logFd` as standard output and error, passing on no other descriptor.
// Never waits for it.
Result<std::int64_t> spawnDetached(const std::vector<std::string>& argv, int logFd) {
  if (argv.empty()) return makeError("spawn: empty argument list");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, logFd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Only the descriptors named in the file actions survive.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Descriptors a library opened without close-on-exec must not leak into a
  // process that outlives us (a leaked pipe end would keep the browser's
  // channel open).
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  ::posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  // A host started with these ignored must still leave its daemons
  // stoppable by SIGTERM and SIGINT.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(systemError("spawn", argv[0], err));
  return pid;
}

Result<std::int64_t> spawnDaemon(const keyMeta& key, const std::string& recordPath) {
  auto keyPath = keyPathFor(key.Fingerprint);
  if (!keyPath) return std::unexpected(keyPath.error());
  std::string contents(key.Transport.reveal());
  contents += '\n';
  auto written = writeFileWhole(*keyPath, contents, 0600);
  wipeText(contents);
  if (!written) return std::unexpected(written.error());
  auto executable = ownExecutablePath();
  if (!executable) return std::unexpected(executable.error());
  auto log = logPath();
  if (!log) return std::unexpected(log.error());
  auto logFd = openSharedLog(*log);
  if (!logFd) return std::unexpected(logFd.error());
  auto pid = spawnDetached(daemonArguments(*executable, *keyPath, recordPath), logFd->get());
  if (!pid) return std::unexpected(wrap("start daemon", pid.error()));
  return pid;
}

// True once a child this process spawned has ended; reaps it, so a daemon
// that failed at once does not stay a zombie. ECHILD means it was reaped
// already (by a health check, or by the system when SIGCHLD is ignored).
bool spawnedChildEnded(pid_t pid) {
  pid_t got;
  while ((got = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
  }
  return got == pid || (got < 0 && errno == ECHILD);
}

}  // namespace

namespace daemon_detail {

Result<daemonState> awaitDaemon(const std::string& recordPath, const std::string& fingerprint,
                                std::int64_t pid, std::chrono::milliseconds wait,
                                std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + wait;
  // Set up before the first check, so a record written after that check
  // always wakes the wait.
  StartWatch watch(recordPath, static_cast<pid_t>(pid));
  while (Clock::now() < deadline) {
    auto record = healthyRecord(recordPath);
    if (record && record->Fingerprint == fingerprint) return *record;
    // A daemon that has exited will never come up: no point waiting on.
    if (spawnedChildEnded(static_cast<pid_t>(pid))) break;
    // The poll stays as a floor for what no watch reports.
    watch.wait(std::min(
        poll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
  }
  auto log = logPath();
  return makeError("daemon did not come up; see " + (log ? *log : std::string()));
}

}  // namespace daemon_detail

namespace {

// What the daemon itself says about its server rides along; a daemon from
// before it said anything, or one that has not carried enough to tell yet,
// reads "unknown".
json::OutObject tunnelEntry(const daemonState& s) {
  json::OutObject entry{{"port", s.Port},
                        {"listen", s.Listen},
                        {"serverHost", s.ServerHost},
                        {"label", s.Label},
                        {"fingerprint", s.Fingerprint}};
  TunnelHealth health;
  if (auto path = tunnelStatePath(s.Fingerprint)) health = readTunnelHealth(*path, s.PID);
  entry.insert_or_assign("health", health.health);
  if (health.health == "failing") entry.insert_or_assign("healthReason", health.reason);
  return entry;
}

// A key file is written before every start and read once by its daemon, so
// nothing needs it once its tunnel is gone; left behind, it would keep the
// password of every key ever started on disk.
void removeKeyFileOf(std::string_view fingerprint) {
  if (auto path = keyPathFor(fingerprint)) ::unlink(path->c_str());
}

void removeRecordOf(const daemonState& s) {
  if (auto path = tunnelStatePath(s.Fingerprint)) removeTunnelState(*path);
  removeKeyFileOf(s.Fingerprint);
}

// With every tunnel stopped no key file is needed, also none that a
// tunnel of an earlier version, or one whose record went missing, left.
void removeAllKeyFiles() {
  auto dir = keyDir();
  if (!dir) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    if (entry.path().extension() == ".key" && !entry.is_directory(ec))
      ::unlink(entry.path().c_str());
  }
}

}  // namespace

namespace daemon_detail {

bool portAccepts(std::int64_t port, std::chrono::milliseconds timeout) {
  if (port < 1 || port > 65535) return false;
  const auto deadline = Clock::now() + timeout;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return false;
  setCloseOnExec(fd.get());
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!waitWritable(fd.get(), deadline)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace daemon_detail

bool pidAlive(std::int64_t pid) {
  if (!signallablePid(pid)) return false;
  reapIfOurs(static_cast<pid_t>(pid));
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void killPID(std::int64_t pid) {
  if (!pidAlive(pid)) return;
  const auto target = static_cast<pid_t>(pid);
  ::kill(target, SIGTERM);
  const auto deadline = Clock::now() + kGracePeriod;
  while (Clock::now() < deadline && pidAlive(pid)) std::this_thread::sleep_for(kGracePoll);
  if (pidAlive(pid)) ::kill(target, SIGKILL);
}

bool daemonHealthy(const std::optional<daemonState>& state) {
  if (!state || state->PID < 1 || state->Port < 1) return false;
  return pidAlive(state->PID) && daemon_detail::portAccepts(state->Port, kHealthTimeout);
}

namespace daemon_detail {

Result<daemonState> finishStart(const std::string& recordPath, const std::string& fingerprint,
                                std::int64_t pid, std::chrono::milliseconds wait,
                                std::chrono::milliseconds poll) {
  auto record = awaitDaemon(recordPath, fingerprint, pid, wait, poll);
  if (!record) {
    killPID(pid);
    removeKeyFileOf(fingerprint);
  }
  return record;
}

}  // namespace daemon_detail

Result<daemonState> ensureDaemon(std::string_view keyText) {
  // The daemon derives its keys from the key file itself; here the key is
  // only checked and named.
  auto key = resolveAccessKey(Clock::now() + kResolveBudget, keyText, transport::MasterKey::leave);
  if (!key) return std::unexpected(key.error());
  auto recordPath = tunnelStatePath(key->Fingerprint);
  if (!recordPath) return std::unexpected(recordPath.error());
  TunnelLock lock(key->Fingerprint);
  if (auto record = healthyRecord(*recordPath)) return *record;
  (void)stopFingerprint(key->Fingerprint);
  // A key whose tunnel cannot be built (key->Tunnel holds why) still gets its
  // daemon: the reply sends the user to the shared log, and the daemon is
  // what writes the reason there. It ends at once, and so does the wait.
  auto pid = spawnDaemon(*key, *recordPath);
  if (!pid) {
    removeKeyFileOf(key->Fingerprint);
    return std::unexpected(pid.error());
  }
  return daemon_detail::finishStart(*recordPath, key->Fingerprint, *pid, kStartWait, kStartPoll);
}

Status stopFingerprint(std::string_view fingerprint) {
  if (fingerprint.empty()) return stopAllDaemons();
  auto path = tunnelStatePath(fingerprint);
  if (!path) return std::unexpected(path.error());
  if (auto record = readTunnelState(*path); record && *record) killPID((*record)->PID);
  removeTunnelState(*path);
  removeKeyFileOf(fingerprint);
  return {};
}

Status stopAllDaemons() {
  auto records = listTunnelStates();
  if (!records) return std::unexpected(records.error());
  for (const auto& record : *records) {
    killPID(record.PID);
    removeRecordOf(record);
  }
  if (auto legacy = legacyStatePath()) {
    if (auto record = readTunnelState(*legacy); record && *record) killPID((*record)->PID);
    removeTunnelState(*legacy);
  }
  removeAllKeyFiles();
  return {};
}

json::OutObject currentStatus() {
  std::vector<json::OutObject> tunnels;
  if (auto records = listTunnelStates()) {
    for (const auto& record : *records) {
      if (daemonHealthy(record)) {
        tunnels.push_back(tunnelEntry(record));
      } else {
        removeRecordOf(record);
      }
    }
  }
  json::OutObject reply{{"ok", true}, {"running", !tunnels.empty()}};
  if (tunnels.size() == 1) reply.merge(json::OutObject(tunnels.front()));
  reply.insert_or_assign("tunnels", std::move(tunnels));
  return reply;
}

json::OutObject startReply(const daemonState& state) {
  json::OutObject reply = tunnelEntry(state);
  reply.insert_or_assign("ok", true);
  reply.insert_or_assign("running", true);
  return reply;
}

Result<json::OutObject> startCommand(std::string_view keyText) {
  auto record = ensureDaemon(keyText);
  if (!record) return std::unexpected(record.error());
  return startReply(*record);
}

Result<json::OutObject> stopCommand(std::string_view fingerprint) {
  if (auto stopped = stopFingerprint(fingerprint); !stopped)
    return std::unexpected(stopped.error());
  return currentStatus();
}

Result<json::OutObject> statusCommand() {
  return currentStatus();
}

}  // namespace embrix
