// A tunnel record's file as any process (or a hostile one) could leave it.
// Files go to a private directory under the working directory, which the
// fuzz script points at its output folder; the directory goes at exit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/paths.h"

using namespace embrix;

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::current_path() / ("record-reader-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch(), ignored);
    });
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  const std::string path = scratch() / "r.json";
  // A fresh file each time: ext4 flushes a file truncated and rewritten in
  // place when it is closed, which would cost milliseconds per input.
  ::unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good());
  }
  Result<daemonState> decoded = decodeTunnelState(text);
  Result<std::optional<daemonState>> read = readTunnelState(path);
  // Reading the file is decoding its text, within the size bound.
  if (read) {
    FUZZ_CHECK(decoded && read->has_value() && **read == *decoded);
  } else if (decoded) {
    FUZZ_CHECK(read.error().message == "read " + path + ": file too large");
  }
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    return 0;
  }
  // A record that reads back equals what was written; its texts are valid
  // UTF-8 after reading, so the writer's escapes lose nothing.
  ::unlink(path.c_str());
  Status written = writeTunnelState(path, *decoded);
  if (!written) {
    FUZZ_CHECK(written.error().message == "write " + path + ": file too large");
    return 0;
  }
  Result<std::optional<daemonState>> back = readTunnelState(path);
  FUZZ_CHECK(back && back->has_value() && **back == *decoded);
  FUZZ_CHECK(decodeTunnelState(encodeTunnelState(*decoded)) == *decoded);
  return 0;
}
