// What the start wait sleeps on: a watch on the directory of a tunnel record
// and on the daemon just spawned, so the wait wakes when the record can have
// changed or the daemon has ended, instead of at the next blind poll.
// Any watch the system refuses is simply left out; the caller's poll
// interval then bounds every sleep as before.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "host/unique_fd.h"

namespace embrix {

class StartWatch {
 public:
  // Watches the directory of `recordPath` for that file being written,
  // renamed into place or removed, and the child `pid` for its end.
  StartWatch(const std::string& recordPath, pid_t pid);

  // Returns once the record may have changed, the child may have ended, or
  // `timeout` has passed, whichever comes first. Spurious wake-ups are fine:
  // the caller checks again.
  void wait(std::chrono::milliseconds timeout);

 private:
#if defined(__linux__)
  UniqueFd notify_;  // inotify on the record's directory
  UniqueFd child_;   // pidfd: readable once the child has ended
  int watch_ = -1;
  std::string name_;
  bool drainMatches();
#elif defined(__APPLE__) || defined(__FreeBSD__)
  UniqueFd queue_;   // kqueue holding every watch below
  UniqueFd dir_;     // the record's directory: entries added, removed, renamed
  UniqueFd record_;  // the record itself once it exists: its content written
  std::string path_;
  void watchRecord();
#endif
};

}  // namespace embrix
