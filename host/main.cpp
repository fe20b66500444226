// The one executable has two roles: started by the browser it is the native
// messaging host; started with "serve" by the supervisor it is a tunnel daemon.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/exepath.h"
#include "host/log.h"
#include "host/native.h"
#include "host/socks.h"
#include "host/version.h"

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

constexpr std::string_view kUsage =
    "Usage: embrix-host [--help | --version]\n"
    "       embrix-host serve --key-file FILE [--listen HOST:PORT] [--state-file FILE]\n"
    "\n"
    "Started by the browser (with whatever arguments it passes), embrix-host is\n"
    "the native messaging host of the Embrix extension. Each request on standard\n"
    "input and each reply on standard output is a 4-byte little-endian length and\n"
    "that many bytes of JSON, such as {\"cmd\":\"status\"}. Commands: start, stop,\n"
    "status, probe, version.\n"
    "\n"
    "\"serve\" runs one tunnel daemon: a SOCKS5 proxy on --listen (127.0.0.1 and a\n"
    "free port unless told otherwise) that carries every connection through the\n"
    "Shadowsocks server of the key in --key-file. The host starts these itself;\n"
    "see embrix-host serve --help.\n"
    "\n"
    "Data and logs live in ~/Library/Application Support/embrix-tab: tunnels/\n"
    "(what each running tunnel records about itself), keys/ and host.log, the\n"
    "daemons' log (the older part in host.log.1).\n";

// Nobody types native frames: started from a shell without input, the host
// would wait for ever, and typed text would read as a huge frame length.
constexpr std::string_view kTerminalNotice =
    "embrix-host is started by the browser, which talks to it in native messaging\n"
    "frames on standard input; it has nothing to say to a terminal. To try it:\n"
    "  printf '\\020\\0\\0\\0{\"cmd\":\"status\"}' | embrix-host | tail -c +5\n"
    "or see embrix-host --help.\n";

void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
  enterExecutableDirectory();
  embrix::setLogFile(-1);
  const std::string_view first = argc >= 2 ? argv[1] : "";
  if (first == "serve") return embrix::serveMain(argc - 2, argv + 2);
  // A browser passes its own arguments (an origin, a manifest path), never
  // these, so native mode is unchanged for it.
  if (first == "--help" || first == "-h") {
    print(stdout, kUsage);
    return 0;
  }
  if (first == "--version") {
    print(stdout, "embrix-host " + std::string(embrix::programVersion()) + "\n");
    return 0;
  }
  if (::isatty(STDIN_FILENO)) {
    print(stderr, kTerminalNotice);
    return 2;
  }
  if (auto ended = embrix::nativeLoop(); !ended) {
    embrix::logLine("native loop: " + ended.error().message);
    ::_exit(1);
  }
  return 0;
}
