#include "support/ss_server.h"

#include "host/base64.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace embrix::test {

namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// True when the child has ended (and is reaped).
bool reaped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;  // never started, or already reaped
  kill(pid, SIGTERM);
  for (auto until = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < until;) {
    if (reaped(pid)) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

std::uint16_t pickFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool portAccepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

SsServer::SsServer(std::string method, std::string password, std::vector<std::string> extraArgs)
    : method_(std::move(method)), password_(std::move(password)) {
  // The port is free when picked but may be taken before ss-server binds it: retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = pickFreePort();
    std::vector<std::string> argv = {
        "ss-server", "-s",      "127.0.0.1", "-p",    std::to_string(port_),
        "-k",        password_, "-m",        method_, "-u"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    pid_ = spawn(argv);
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until;) {
      if (reaped(pid_)) {
        pid_ = -1;
        break;
      }
      if (portAccepts(port_)) return;
      std::this_thread::sleep_for(20ms);
    }
    stop(pid_);
    pid_ = -1;
  }
  throw std::runtime_error("ss-server did not start");
}

SsServer::~SsServer() {
  stop(pid_);
}

std::string SsServer::transportText() const {
  return "ss://" +
         encodeBase64(method_ + ":" + password_, Base64Alphabet::urlSafe, Base64Padding::none) +
         "@127.0.0.1:" + std::to_string(port_);
}

std::unique_ptr<SsServer> startSsServer(const std::string& method, const std::string& password) {
  return std::make_unique<SsServer>(method, password);
}

}  // namespace embrix::test
