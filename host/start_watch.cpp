#include "host/start_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/syscall.h>
#elif defined(__APPLE__) || defined(__FreeBSD__)
#include <sys/event.h>
#include <sys/time.h>
#endif

namespace embrix {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

milliseconds leftUntil(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
  return left < milliseconds(0) ? milliseconds(0) : left;
}

}  // namespace

#if defined(__linux__)

// Checked on Linux 5.3 and later; older kernels refuse pidfd_open and the
// child's end is then seen at the next poll.
StartWatch::StartWatch(const std::string& recordPath, pid_t pid)
    : name_(recordPath.substr(recordPath.rfind('/') + 1)) {
  notify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (notify_) {
    // The daemon writes its record whole in place and closes it; a record
    // may also be renamed into place or removed under us.
    watch_ = ::inotify_add_watch(notify_.get(), directoryOf(recordPath).c_str(),
                                 IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR);
    if (watch_ < 0) notify_.reset();
  }
#if defined(SYS_pidfd_open)
  // A pidfd is close-on-exec from the start, so no later spawn inherits it.
  child_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
#endif
}

// Empties the queue; true when one of the events names the record.
bool StartWatch::drainMatches() {
  bool matched = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(notify_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return matched;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      // The kernel pads the name with zero bytes.
      if (event->len > 0 && name_ == event->name) matched = true;
      // A directory removed or unmounted under us ends the watch.
      if (event->mask & IN_IGNORED) matched = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void StartWatch::wait(milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    if (notify_) fds[count++] = {notify_.get(), POLLIN, 0};
    if (child_) fds[count++] = {child_.get(), POLLIN, 0};
    const auto left = leftUntil(end);
    if (count == 0) {
      std::this_thread::sleep_for(left);
      return;
    }
    const int n = ::poll(fds, count, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child_.get()) return;
      if (drainMatches()) return;
    }
    // Only other files in the directory changed.
    if (leftUntil(end) <= milliseconds(0)) return;
  }
}

#elif defined(__APPLE__) || defined(__FreeBSD__)

namespace {

#if defined(O_EVTONLY)
// Watching must not keep a volume from being unmounted.
constexpr int kWatchOnly = O_EVTONLY;
#else
constexpr int kWatchOnly = O_RDONLY;
#endif

}  // namespace

StartWatch::StartWatch(const std::string& recordPath, pid_t pid) : path_(recordPath) {
  queue_.reset(::kqueue());
  if (!queue_) return;
  ::fcntl(queue_.get(), F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_CLEAR, NOTE_EXIT, 0,
         nullptr);
  // A child that has already ended is refused (ESRCH); the caller sees that itself.
  (void)::kevent(queue_.get(), &change, 1, nullptr, 0, nullptr);
  dir_.reset(::open(directoryOf(recordPath).c_str(), kWatchOnly | O_CLOEXEC));
  if (dir_) {
    // A directory's NOTE_WRITE reports entries added, removed or renamed.
    EV_SET(&change, static_cast<uintptr_t>(dir_.get()), EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE,
           0, nullptr);
    if (::kevent(queue_.get(), &change, 1, nullptr, 0, nullptr) != 0) dir_.reset();
  }
  watchRecord();
}

// A directory event comes when the record is created, before its content is
// written, so the record's own writes are watched once it exists.
void StartWatch::watchRecord() {
  if (record_ || !queue_) return;
  record_.reset(::open(path_.c_str(), kWatchOnly | O_CLOEXEC));
  if (!record_) return;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(record_.get()), EVFILT_VNODE, EV_ADD | EV_CLEAR,
         NOTE_WRITE | NOTE_EXTEND | NOTE_DELETE | NOTE_RENAME, 0, nullptr);
  if (::kevent(queue_.get(), &change, 1, nullptr, 0, nullptr) != 0) record_.reset();
}

void StartWatch::wait(milliseconds timeout) {
  if (!queue_) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  const auto end = Clock::now() + timeout;
  for (;;) {
    const auto left = leftUntil(end);
    timespec limit{static_cast<time_t>(left.count() / 1000),
                   static_cast<long>(left.count() % 1000) * 1000000L};
    struct kevent events[4];
    const int n = ::kevent(queue_.get(), nullptr, 0, events, 4, &limit);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      // A removed or replaced record file is watched afresh under its name.
      if (record_ && events[i].filter == EVFILT_VNODE &&
          events[i].ident == static_cast<uintptr_t>(record_.get()) &&
          (events[i].fflags & (NOTE_DELETE | NOTE_RENAME))) {
        record_.reset();
      }
    }
    watchRecord();
    return;
  }
}

#else

StartWatch::StartWatch(const std::string&, pid_t) {}

void StartWatch::wait(milliseconds timeout) {
  std::this_thread::sleep_for(timeout);
}

#endif

}  // namespace embrix
