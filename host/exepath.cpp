/*
 * Works out the absolute path of the running executable from its launch path and the directory the
 * process started in. That directory is captured before main, because a relative launch path loses
 * its meaning once the working directory changes. A failed capture is kept as an errno and matters
 * only when the start directory is asked for.
 */
#include "host/exepath.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif

namespace embrix {

namespace {

struct StartDirectory {
  std::string path;
  int err = 0;
};

// Built on first use, because the capture runs before ordinary static constructors; a
// namespace-scope object could be constructed afterwards and lose the captured path.
StartDirectory& startDir() {
  static StartDirectory dir;
  return dir;
}

// Runs before every ordinary static constructor and before main, so the
// start-up step's change of directory cannot have happened yet.
__attribute__((constructor(101))) void captureStartDirectory() {
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      startDir().path = buf.data();
      return;
    }
    // Only ERANGE is worth a larger buffer, and doubling ends once a try above 1 MiB has failed.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      startDir().err = errno;
      return;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string launchPath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer, this call only stores the needed size, terminator included.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
  return path;
#else
  const auto* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return execfn ? std::string(execfn) : std::string();
#endif
}

}  // namespace

Result<std::string> startDirectory() {
  const StartDirectory& dir = startDir();
  if (dir.err != 0) return std::unexpected(systemError("getwd", "", dir.err));
  if (dir.path.empty()) return makeError("getwd: start directory unknown");
  return dir.path;
}

Result<std::string> ownExecutablePath() {
  std::string path = launchPath();
  if (path.empty()) return makeError("cannot find executable path");
  if (path.front() == '/') return path;
  auto dir = startDirectory();
  if (!dir) return std::unexpected(dir.error());
  // "./bin/x" started in "/srv" gives "/srv/bin/x".
  if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
  std::string base = *dir;
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base + path;
}

}  // namespace embrix
