// A small native-messaging client for trying the host by hand, for the demo
// and for tests: frames each JSON request, runs the host, prints each reply
// on a line of its own.
//
//   embrix-native-client [--host PATH] [REQUEST...]
//
// Requests come from the arguments, or else one per line from standard
// input. The host's standard error passes straight through. Exit status 0
// when every request got a whole reply that is a JSON object and the host
// ended cleanly; 1 otherwise; 2 for bad usage.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/exepath.h"
#include "host/json.h"

extern char** environ;

namespace {

constexpr std::string_view kName = "embrix-native-client";

int usage(std::ostream& out, int status) {
  out << "usage: " << kName << " [--host PATH] [REQUEST...]\n"
      << "Sends each JSON request to the host as a native message and prints each reply.\n"
      << "Without requests, reads one request per line from standard input.\n"
      << "  --host PATH  the host executable (default: embrix-host beside this program)\n";
  return status;
}

int complain(const std::string& what) {
  std::cerr << kName << ": " << what << "\n";
  return 1;
}

std::string defaultHost() {
  const auto self = embrix::ownExecutablePath();
  if (!self) return "embrix-host";
  return self->substr(0, self->rfind('/') + 1) + "embrix-host";
}

// The host, with pipes to its standard input and output; reaped at the end.
class Host {
 public:
  Host() = default;
  ~Host() {
    closeInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) finish();
  }

  std::optional<std::string> start(const std::string& path) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return std::string("pipe: ") + std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int err = ::posix_spawnp(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (err != 0) {
      pid_ = -1;
      return "start " + path + ": " + std::strerror(err);
    }
    return std::nullopt;
  }

  bool send(std::string_view json) {
    const auto n = static_cast<std::uint32_t>(json.size());
    const char prefix[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                            static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    return writeAll(std::string_view(prefix, 4)) && writeAll(json);
  }

  // One reply, or nothing when the host's output ends before it is whole.
  std::optional<std::string> receive() {
    std::string prefix(4, '\0');
    if (!readAll(prefix)) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(prefix[i]);
    std::string body(n, '\0');
    if (!readAll(body)) return std::nullopt;
    return body;
  }

  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The host's exit status, or -1 when a signal ended it.
  int finish() {
    closeInput();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(in_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool readAll(std::string& into) {
    std::size_t got = 0;
    while (got < into.size()) {
      const ssize_t n = ::read(out_, into.data() + got, into.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Sends one request and prints its reply; false when the reply is broken.
bool exchange(Host& host, std::string_view request, int number) {
  const std::string which = "request " + std::to_string(number);
  if (!host.send(request)) return complain(which + ": the host stopped reading"), false;
  const auto reply = host.receive();
  if (!reply) return complain(which + ": the host's output ended before a whole reply"), false;
  std::cout << *reply << std::endl;
  const auto value = embrix::json::parse(*reply);
  if (!value || !value->isObject()) return complain(which + ": reply is not a JSON object"), false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hostPath;
  std::vector<std::string> requests;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(std::cout, 0);
    if (arg == "--host") {
      if (++i == argc) return usage(std::cerr, 2);
      hostPath = argv[i];
    } else if (arg.starts_with("--host=")) {
      hostPath = arg.substr(7);
    } else {
      requests.emplace_back(arg);
    }
  }
  if (hostPath.empty()) hostPath = defaultHost();
  // A host that died must show as an error here, not end this program.
  ::signal(SIGPIPE, SIG_IGN);

  Host host;
  if (auto err = host.start(hostPath)) return complain(*err);
  bool ok = true;
  int number = 0;
  if (!requests.empty()) {
    for (const auto& request : requests) {
      if (!(ok = exchange(host, request, ++number))) break;
    }
  } else {
    for (std::string line; ok && std::getline(std::cin, line);) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      ok = exchange(host, line, ++number);
    }
  }
  const int status = host.finish();
  if (status != 0) {
    complain(status < 0 ? "the host was ended by a signal"
                        : "the host exited with status " + std::to_string(status));
    return 1;
  }
  return ok ? 0 : 1;
}
