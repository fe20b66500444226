#include "host/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/unique_fd.h"

namespace embrix {

namespace {

// open(2) would stop at an embedded NUL and act on another file.
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

}  // namespace

Result<std::string> readFileWhole(const std::string& path) {
  if (hasNul(path)) return std::unexpected(systemError("open", path, EINVAL));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(systemError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::unexpected(systemError("read", path, errno));
    }
  }
}

Status writeFileWhole(const std::string& path, std::string_view bytes, mode_t mode) {
  if (hasNul(path)) return std::unexpected(systemError("open", path, EINVAL));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(systemError("open", path, errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return std::unexpected(systemError("write", path, errno));
    }
  }
  if (fd.close() != 0) return std::unexpected(systemError("close", path, errno));
  return {};
}

}  // namespace embrix
