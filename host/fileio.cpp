#include "host/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "host/unique_fd.h"

namespace embrix {

namespace {

// open(2) would stop at an embedded NUL and act on another file.
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

}  // namespace

Result<std::string> readFileWhole(const std::string& path, std::size_t maxBytes, Links links) {
  if (hasNul(path)) return std::unexpected(systemError("open", path, EINVAL));
  // Without O_NONBLOCK a FIFO would hold the open (and every caller) until a
  // writer came; the type is checked before the first read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int err = errno;
    Error failed = systemError("open", path, err);
    if (err == ENOENT) failed.code = ErrorCode::noRecord;
    return std::unexpected(std::move(failed));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(systemError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(systemError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return makeError("open " + path + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return std::unexpected(systemError("read", path, EFBIG));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    // One byte past the limit tells a file that grew since fstat.
    std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > maxBytes) return std::unexpected(systemError("read", path, EFBIG));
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
