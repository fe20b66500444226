// A running daemon holds its key's password only as the master key derived
// from it: no copy of the password's text, nor of the Base64 text that
// carries it, stays anywhere in its memory once it serves, and it writes no
// core file. The passwords are made here, so what is searched for never
// comes from the code under test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/base64.h"
#include "host/unique_fd.h"
#include "support/serve_daemon.h"

namespace embrix {
namespace {

using namespace std::chrono_literals;

std::string randomLetters(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
  return out;
}

struct Region {
  std::uintptr_t begin = 0, end = 0;
  std::string name;
};

// The readable mappings of `pid`, less the kernel's own and the sanitizers'
// reserved shadow, which is terabytes of untouched address space.
std::vector<Region> readableRegions(pid_t pid) {
  std::vector<Region> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.empty() || perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
    Region r;
    r.begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    r.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    r.name = name;
    if (r.end - r.begin > (std::uintptr_t{1} << 30)) continue;
    out.push_back(r);
  }
  return out;
}

// Where in `pid`'s memory each needle stands, as "region+offset" texts.
std::vector<std::string> findInMemory(pid_t pid, const std::vector<std::string>& needles,
                                      std::size_t& bytesRead) {
  std::vector<std::string> found;
  UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) {
    ADD_FAILURE() << "cannot open the daemon's memory";
    return found;
  }
  std::string block;
  for (const Region& r : readableRegions(pid)) {
    block.resize(r.end - r.begin);
    std::size_t got = 0;
    while (got < block.size()) {
      ssize_t n = ::pread(mem.get(), block.data() + got, block.size() - got,
                          static_cast<off_t>(r.begin + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytesRead += got;
    std::string_view seen(block.data(), got);
    for (const auto& needle : needles) {
      for (auto at = seen.find(needle); at != std::string_view::npos;
           at = seen.find(needle, at + 1)) {
        char where[64];
        std::snprintf(where, sizeof where, "+0x%zx", at);
        found.push_back(needle.substr(0, 6) + "... in " +
                        (r.name.empty() ? "(anonymous)" : r.name) + where);
      }
    }
  }
  return found;
}

// A CONNECT through the daemon to a port nothing listens on, so the memory
// looked at is that of a daemon that has dialled its server.
void connectThrough(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto request = test::socksConnect("127.0.0.1", 9);
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char reply[64];
  EXPECT_GT(::recv(fd.get(), reply, sizeof reply, 0), 0);
}

std::string coreLimitLine(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line))
    if (line.starts_with("Max core file size")) return line;
  return {};
}

TEST(ServeSecretMemory, RunningDaemonHoldsNoCopyOfItsPassword) {
  if (::access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc to read a process's memory";
  const std::string server = "127.0.0.1:" + std::to_string(test::freePort());
  // A short password fits in a string's own bytes, a long one is on the heap.
  for (std::size_t length : {std::size_t{12}, std::size_t{40}}) {
    const std::string password = randomLetters(length);
    const std::string info = "aes-128-gcm:" + password;
    const std::string blob = encodeBase64(info, Base64Alphabet::urlSafe, Base64Padding::none);
    for (const std::string& key : {"ss://" + info + "@" + server, "ss://" + blob + "@" + server}) {
      SCOPED_TRACE(key.substr(0, 8) + " (" + std::to_string(length) + "-character password)");
      test::ServeDaemon daemon(key);
      ASSERT_TRUE(daemon.waitForRecord()) << daemon.stderrText();
      connectThrough(daemon.port());
      std::size_t bytesRead = 0;
      const auto found = findInMemory(daemon.pid(), {password, blob}, bytesRead);
      EXPECT_GT(bytesRead, 1u << 20);
      EXPECT_TRUE(found.empty()) << found.size() << " copies, first " << found.front();
      const std::string core = coreLimitLine(daemon.pid());
      EXPECT_NE(core.find(" 0 "), std::string::npos) << core;
      // Signals still reach it: the supervisor's stop works as before.
      auto ended = daemon.stop();
      ASSERT_TRUE(ended);
      EXPECT_TRUE(ended->exited() && ended->code == 0);
    }
  }
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A prefix that leaves the salt 7 random bytes is served, and the daemon
// says once that salts may repeat, however many connections it makes; one
// that leaves none ends the daemon before it listens, with an error that
// names the cause and not the prefix.
TEST(ServeSaltPrefix, ShortRandomRestIsWarnedOnceAndNoneIsRefused) {
  const std::string server = "127.0.0.1:" + std::to_string(test::freePort());
  const std::string user =
      encodeBase64("aes-128-gcm:pass", Base64Alphabet::urlSafe, Base64Padding::none);
  {
    test::ServeDaemon daemon("ss://" + user + "@" + server + "?prefix=Qm8Zr5Tw1");
    ASSERT_TRUE(daemon.waitForRecord()) << daemon.stderrText();
    connectThrough(daemon.port());
    connectThrough(daemon.port());
    auto ended = daemon.stop();
    ASSERT_TRUE(ended);
    const std::string log = daemon.stderrText();
    EXPECT_EQ(occurrences(log, "salts may repeat"), 1u) << log;
    EXPECT_NE(log.find("leaves 7 random bytes of its 16-byte salt"), std::string::npos) << log;
    EXPECT_EQ(log.find("Qm8Z"), std::string::npos) << log;
  }
  {
    test::ServeDaemon daemon("ss://" + user + "@" + server + "?prefix=Qm8Zr5Tw1Hb4Xn7K");
    EXPECT_TRUE(test::waitUntil([&] { return test::processGone(daemon.pid()); }, 10s));
    auto ended = daemon.stop();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited() && ended->code == 1);
    const std::string log = daemon.stderrText();
    EXPECT_NE(log.find("salt prefix of 16 bytes leaves no random byte"), std::string::npos) << log;
    EXPECT_EQ(log.find("Qm8Z"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace embrix
