// The one executable has two roles: started by the browser it is the native
// messaging host; started with "serve" by the supervisor it is a tunnel daemon.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/exepath.h"
#include "host/log.h"
#include "host/native.h"
#include "host/socks.h"

namespace {

// Lexical clean of an absolute path: no repeated slashes, "." or "..".
std::string cleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

// The browser starts the host from wherever it likes; files next to the
// executable must be found the same way every time. Any failure leaves the
// working directory as it was.
void enterExecutableDirectory() {
  const auto path = embrix::ownExecutablePath();
  if (!path) return;
  const std::string dir = cleanAbsolute(path->substr(0, path->rfind('/') + 1));
  (void)::chdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  enterExecutableDirectory();
  embrix::setLogFile(-1);
  if (argc >= 2 && std::string_view(argv[1]) == "serve")
    return embrix::serveMain(argc - 2, argv + 2);
  if (auto ended = embrix::nativeLoop(); !ended) {
    embrix::logLine("native loop: " + ended.error().message);
    ::_exit(1);
  }
  return 0;
}
