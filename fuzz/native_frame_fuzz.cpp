// The native channel's input as the browser could send it: any bytes on
// standard input, read frame by frame until the input ends or a frame fails.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "host/native.h"
#include "host/unique_fd.h"

using namespace embrix;

namespace {

std::uint32_t prefixAt(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A memory file stands in for standard input: it never blocks, and it holds
  // inputs larger than a pipe would take in one write.
  UniqueFd fd(::memfd_create("native-input", MFD_CLOEXEC));
  FUZZ_CHECK(fd);
  FUZZ_CHECK(::write(fd.get(), data, size) == static_cast<ssize_t>(size));
  FUZZ_CHECK(::lseek(fd.get(), 0, SEEK_SET) == 0);

  std::size_t at = 0;  // where the next frame begins in `data`
  for (;;) {
    Result<std::string> frame = readNative(fd.get());
    if (!frame) {
      const Error& e = frame.error();
      std::size_t left = size - at;
      if (e.code == ErrorCode::endOfStream) {
        // Only at a frame boundary, or right after a whole prefix.
        FUZZ_CHECK(left == 0 || (left == 4 && prefixAt(data + at) != 0 &&
                                 prefixAt(data + at) <= kMaxNativeRequest));
      } else if (e.code == ErrorCode::unexpectedEnd) {
        FUZZ_CHECK(e.message == "unexpected EOF");
        FUZZ_CHECK(left < 4 || 4 + std::size_t{prefixAt(data + at)} > left);
      } else {
        FUZZ_CHECK(left >= 4);
        std::uint32_t n = prefixAt(data + at);
        FUZZ_CHECK(n == 0 || n > kMaxNativeRequest);
        FUZZ_CHECK(e.message == "bad native message length " + std::to_string(n));
      }
      return 0;
    }
    FUZZ_CHECK(size - at >= 4);
    std::uint32_t n = prefixAt(data + at);
    FUZZ_CHECK(n >= 1 && n <= kMaxNativeRequest && frame->size() == n);
    FUZZ_CHECK(frame->compare(0, n, reinterpret_cast<const char*>(data + at + 4), n) == 0);
    at += 4 + n;
    // Every frame read in full is decoded; decoding never fails silently.
    Result<NativeRequest> request = decodeNativeRequest(*frame);
    FUZZ_CHECK(request || !request.error().message.empty());
  }
}
