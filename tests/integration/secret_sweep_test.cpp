// Keys of every shape, well and badly formed, built around marker passwords
// and sent through every road that writes text: "probe", "start" then
// "stop", and "serve --key-file". Nothing the program writes (replies, its
// standard error, host.log, tunnel records, a key's label and server host)
// may hold any piece of a password, plain or encoded, and nothing that may be
// a piece of one is dialled or fetched. This guards the whole class; a shape
// that leaks shows up here with its key and the text that gave it away.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/access_key.h"
#include "host/base64.h"
#include "host/json.h"
#include "host/transport/stream_dialer.h"
#include "host/unicode.h"
#include "host/url.h"
#include "support/process.h"
#include "support/ss_server.h"

namespace embrix {
namespace {

using namespace std::chrono_literals;

// Every password holds kMarkA, most also kMarkB. Letters and digits survive
// every percent-encoding and JSON escape unchanged, so any piece of a
// password that reaches an output shows as one of them.
constexpr std::string_view kMarkA = "Pw7Qz9Vt";
constexpr std::string_view kMarkB = "Kx4Rm2Ln";
constexpr std::string_view kMarkC = "Jy6Hw3Sd";
constexpr std::string_view kMethod = "aes-128-gcm";
constexpr int kShards = 6;

struct SweepKey {
  std::string text;                // as pasted
  std::vector<std::string> blobs;  // Base64 texts in it that encode the password
  bool dynamic = false;            // an ssconf:// key: fetched, never dialled
};

std::string base64(std::string_view text, bool urlSafe) {
  return urlSafe ? encodeBase64(text, Base64Alphabet::urlSafe, Base64Padding::none)
                 : encodeBase64(text, Base64Alphabet::standard, Base64Padding::required);
}

class KeySet {
 public:
  void add(std::string text, std::vector<std::string> blobs = {}) {
    bool dynamic = text.starts_with("ssconf://");
    if (seen_.insert(text).second) keys_.push_back({std::move(text), std::move(blobs), dynamic});
  }
  const std::vector<SweepKey>& keys() const { return keys_; }

 private:
  std::set<std::string> seen_;
  std::vector<SweepKey> keys_;
};

// The marker alone, and with each delimiter a key knows (and white space)
// before it, after it and between the two markers.
std::vector<std::string> passwords() {
  const std::string a(kMarkA);
  const std::string b(kMarkB);
  const std::vector<std::string> delimiters = {"#", "?",   "/", "|", "@",  ":",  "[",           "]",
                                               "%", "%41", "+", " ", "\t", "\n", "\xE3\x80\x80"};
  std::vector<std::string> out = {a};
  for (const auto& d : delimiters) {
    out.push_back(d + a);
    out.push_back(a + d);
    out.push_back(a + d + b);
  }
  return out;
}

// Every pair of the characters that end a part of a URL or a key (and white
// space) between three markers: the shapes where a password holds a "@"
// and then a "/", "?", "#" or space, which move what reads as the server
// into the password.
std::vector<std::string> pairPasswords() {
  const std::vector<std::string> delimiters = {"@", ":", "/", "?", "#", "%", "[", "]", "|", " "};
  std::vector<std::string> out;
  for (const auto& first : delimiters) {
    for (const auto& second : delimiters)
      out.push_back(std::string(kMarkA) + first + std::string(kMarkB) + second +
                    std::string(kMarkC));
  }
  return out;
}

// A dynamic key whose address carries the password as user information.
void addDynamic(KeySet& set, const std::string& password, const std::string& server) {
  set.add("ssconf://alice:" + password + "@" + server + "/conf");
  set.add("ssconf://" + password + "@" + server + "/conf");
  set.add("ssconf://http://alice:" + password + "@" + server + "/conf");
  set.add("ssconf://https://alice:" + password + "@" + server + "/conf?v=1");
}

// Every form a well-made key comes in.
void addForms(KeySet& set, const std::string& password, const std::string& server) {
  const std::string info = std::string(kMethod) + ":" + password;
  const std::string plain = "ss://" + info + "@" + server;
  const std::string sip002 = base64(info, true);
  const std::string sip002Std = base64(info, false);
  const std::string legacy = base64(info + "@" + server, true);
  const std::string legacyStd = base64(info + "@" + server, false);
  set.add(plain);
  set.add(" \t" + plain + "/?prefix=ab#My%20server\n");
  set.add("ss://" + sip002 + "@" + server, {sip002});
  set.add("ss://" + sip002Std + "@" + server, {sip002Std});
  set.add("ss://" + legacy, {legacy});
  set.add("ss://" + legacyStd + "#name", {legacyStd});
  set.add("Here is my key: " + plain + " enjoy");
  set.add("key=ss://" + sip002 + "@" + server + ", thanks", {sip002});
  set.add("https://example.invalid/open#" + escapeUserInfo(plain));
  set.add("https://example.invalid/open#" + plain);
}

// Keys with a missing or broken host, port, cipher or prefix.
void addBroken(KeySet& set, const std::string& p, const std::string& server) {
  const std::string m(kMethod);
  const std::string info = m + ":" + p;
  const auto blobbed = [&](const std::string& head, const std::string& inner,
                           const std::string& tail) {
    for (bool urlSafe : {true, false}) {
      const std::string blob = base64(inner, urlSafe);
      set.add(head + blob + tail, {blob});
    }
  };
  // Host and port. A raw "@" in a password followed by nothing else is
  // indistinguishable from a server, so that one shape is left out.
  set.add("ss://" + info + "@");
  if (p.find('@') == std::string::npos) {
    set.add("ss://" + info);
    blobbed("ss://", info, "");
  }
  const std::vector<std::string> hosts = {
      ":1", "127.0.0.1", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:99999", "[::1", server + "/x/y"};
  for (const auto& host : hosts) set.add("ss://" + info + "@" + host);
  blobbed("ss://", info, "@");
  blobbed("ss://", info + "@", "");
  // Cipher: missing, unknown, or swapped with the password.
  for (const std::string& bad : {":" + p, p, "aes-128:" + p, "rc4-md5:" + p, p + ":" + m, m + p}) {
    set.add("ss://" + bad + "@" + server);
    blobbed("ss://", bad, "@" + server);
    blobbed("ss://", bad + "@" + server, "");
  }
  // Prefix.
  for (const std::string head : {"s://", "ss:/", "ss:", "SS://", "", "//", "ss//", "ss:///"})
    set.add(head + info + "@" + server);
}

std::vector<SweepKey> sweepKeys(const std::string& server) {
  KeySet set;
  const std::vector<std::string> all = passwords();
  for (const auto& p : all) addForms(set, p, server);
  // The broken shapes with the delimiters most likely to shift a key's parts.
  const std::string a(kMarkA);
  const std::string b(kMarkB);
  for (const std::string d : {"", "#", "?", "/", "@", ":", "%", " "})
    addBroken(set, a + d + b, server);
  for (const auto& p : pairPasswords()) addForms(set, p, server);
  for (const auto& p : all) addDynamic(set, p, server);
  for (const auto& p : pairPasswords()) addDynamic(set, p, server);
  return set.keys();
}

std::string hexEscaped(std::string_view text, const char* digits) {
  std::string out;
  for (unsigned char c : text) out.append({'%', digits[c >> 4], digits[c & 0xF]});
  return out;
}

// What must never appear: the markers, their fully escaped forms and every
// Base64 text that encodes a password.
std::set<std::string> needlesFor(const std::vector<SweepKey>& keys) {
  std::set<std::string> needles;
  for (std::string_view mark : {kMarkA, kMarkB, kMarkC}) {
    needles.insert(std::string(mark));
    needles.insert(hexEscaped(mark, "0123456789ABCDEF"));
    needles.insert(hexEscaped(mark, "0123456789abcdef"));
  }
  for (const auto& key : keys) needles.insert(key.blobs.begin(), key.blobs.end());
  return needles;
}

struct Finding {
  std::string where;
  std::string key;
  std::string text;
};

class Leaks {
 public:
  explicit Leaks(std::set<std::string> needles) : needles_(std::move(needles)) {}

  void check(const std::string& where, const std::string& key, const std::string& text) {
    for (const auto& needle : needles_) {
      if (text.find(needle) == std::string::npos) continue;
      std::lock_guard lock(mutex_);
      findings_.push_back({where, key, text.substr(0, 600)});
      return;
    }
  }
  std::string report() const {
    std::map<std::string, int> byPlace;
    for (const Finding& f : findings_) ++byPlace[f.where];
    std::string out;
    for (const auto& [where, n] : byPlace) out += "\n" + std::to_string(n) + " in " + where;
    for (std::size_t i = 0; i < findings_.size() && i < 25; ++i) {
      const Finding& f = findings_[i];
      out += "\n[" + f.where + "] key ";
      json::appendString(out, f.key);
      out += "\n  wrote: " + f.text;
    }
    return out;
  }
  std::size_t count() const { return findings_.size(); }

 private:
  std::set<std::string> needles_;
  std::mutex mutex_;
  std::vector<Finding> findings_;
};

// The HTTP proxy that the environment names for every process under test,
// so a dynamic key's fetch reaches this loopback port and no other host
// whatever it names: nothing is looked up or sent anywhere else. It records
// each request's first line, which names the host the fetch asked for, and
// answers 502.
class ProxyRecorder {
 public:
  ProxyRecorder() {
    int port = 0;
    fd_ = test::listenLoopback(port);
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ProxyRecorder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ProxyRecorder(const ProxyRecorder&) = delete;
  ProxyRecorder& operator=(const ProxyRecorder&) = delete;

  std::vector<std::pair<std::string, std::string>> environment() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    return {{"http_proxy", url}, {"https_proxy", url}, {"HTTPS_PROXY", url}, {"all_proxy", url},
            {"ALL_PROXY", url},  {"no_proxy", ""},     {"NO_PROXY", ""}};
  }
  std::vector<std::string> requestLines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval limit{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      constexpr std::string_view kReply =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(client, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

std::string request(const char* cmd, const std::string& key) {
  std::string out = std::string(R"({"cmd":")") + cmd + R"(","key":)";
  json::appendString(out, key);
  return out + "}";
}

std::string dataDir(const test::TempDir& home) {
  return home / "Library/Application Support/embrix-tab";
}

// Runs `work` on each of kShards slices of `keys` at once.
template <class Work>
void inShards(const std::vector<SweepKey>& keys, Work work) {
  std::vector<std::thread> threads;
  for (int shard = 0; shard < kShards; ++shard) {
    threads.emplace_back([&, shard] {
      std::vector<SweepKey> slice;
      for (std::size_t i = shard; i < keys.size(); i += kShards) slice.push_back(keys[i]);
      work(slice);
    });
  }
  for (auto& t : threads) t.join();
}

// One native host for all `keys`, each sent as the `commands` in turn
// ("stop" stops all); every reply is checked against its key. Gives the
// replies' texts.
std::vector<std::string> runNative(const std::vector<SweepKey>& keys,
                                   const std::vector<const char*>& commands,
                                   const test::TempDir& home, const ProxyRecorder& proxy,
                                   Leaks& leaks, const char* where) {
  std::string input;
  for (const auto& key : keys) {
    for (const char* cmd : commands)
      input += test::nativeFrame(std::string_view(cmd) == "stop" ? R"({"cmd":"stop"})"
                                                                 : request(cmd, key.text));
  }
  test::ProcessOptions options{.argv = {test::hostBinary()}, .env = proxy.environment()};
  options.env.emplace_back("HOME", home.path());
  test::RunResult run = test::runProcess(options, input, 280s);
  EXPECT_TRUE(run.status.exited() && run.status.code == 0) << where << ": " << run.err;
  auto replies = test::splitFrames(run.out).value_or(std::vector<std::string>{});
  EXPECT_EQ(replies.size(), keys.size() * commands.size()) << where;
  for (std::size_t i = 0; i < replies.size() && i / commands.size() < keys.size(); ++i)
    leaks.check(where, keys[i / commands.size()].text, replies[i]);
  leaks.check(std::string(where) + " stderr", "(any)", run.err);
  leaks.check(std::string(where) + " host.log", "(any)",
              test::readFile(dataDir(home) + "/host.log").value_or(""));
  return replies;
}

// Serve mode on the key as pasted; gives whether it came up.
bool serveOnce(const SweepKey& key, const test::TempDir& home, const ProxyRecorder& proxy,
               Leaks& leaks) {
  const std::string keyFile = home / "pasted.key";
  const std::string statePath = home / "state.json";
  const std::string outPath = home / "serve.out";
  test::writeFile(keyFile, key.text + "\n");
  test::removeAll(outPath);
  test::Child child =
      test::spawnServe(home.path(), keyFile, statePath, outPath, proxy.environment());
  std::optional<std::string> record;
  bool ended = false;
  test::waitUntil(
      [&] {
        record = test::readFile(statePath);
        ended = child.guard().wait(0ms).has_value();
        return ended || (record && !record->empty());
      },
      10s, 5ms);
  if (record) leaks.check("serve record", key.text, *record);
  child.guard().stop();
  test::removeAll(statePath);
  leaks.check("serve output", key.text, test::readFile(outPath).value_or(""));
  return !ended && record && !record->empty();
}

// Probes must stay on loopback: every key whose transport builds a server
// address names 127.0.0.1, ::1 or no host at all. A password piece read as
// the server would show here as another host. What the key reader gives
// people to see (label, server host, or its error) is checked on the way.
std::vector<std::string> nonLoopbackServers(const std::vector<SweepKey>& keys, Leaks& leaks) {
  std::vector<std::string> bad;
  for (const auto& key : keys) {
    if (key.dynamic) continue;
    auto meta = resolveAccessKey(kNoDeadline, key.text);
    if (!meta) {
      leaks.check("resolve error", key.text, meta.error().message);
      continue;
    }
    leaks.check("label and server host", key.text, meta->Label + "\n" + meta->ServerHost);
    if (meta->Tunnel) {
      const std::string& address = meta->Tunnel->serverAddress;
      if (!address.starts_with("127.0.0.1:") && !address.starts_with("[::1]:"))
        bad.push_back(key.text + " -> " + address);
    } else {
      leaks.check("tunnel error", key.text, meta->Tunnel.error().message);
    }
    std::string_view rest = meta->Transport.reveal();
    for (std::size_t bar = 0; bar != std::string_view::npos; rest.remove_prefix(bar + 1)) {
      bar = rest.find('|');
      auto settings = transport::parseSsPart(trimWhiteSpace(rest.substr(0, bar)));
      if (!settings) continue;
      const std::string& address = settings->serverAddress;
      if (!address.starts_with("127.0.0.1") && !address.starts_with("[::1]") && !address.empty() &&
          !address.starts_with(":"))
        bad.push_back(key.text + " -> " + address);
      if (bar == std::string_view::npos) break;
    }
  }
  return bad;
}

// The key files left under `home`'s data directory.
std::vector<std::string> keyFilesUnder(const test::TempDir& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dataDir(home) + "/keys", ec))
    out.push_back(e.path().filename());
  return out;
}

TEST(SecretSweep, NoPasswordInAnyOutputForAnyKeyShape) {
  // A port nothing listens on: probes that get as far as connecting are refused.
  const std::string server = "127.0.0.1:" + std::to_string(test::pickFreePort());
  const std::vector<SweepKey> keys = sweepKeys(server);
  ASSERT_GE(keys.size(), 1500u);
  Leaks leaks(needlesFor(keys));
  const std::vector<std::string> offLoopback = nonLoopbackServers(keys, leaks);
  ASSERT_TRUE(offLoopback.empty()) << offLoopback.size() << " keys, first " << offLoopback.front();
  ProxyRecorder proxy;

  {
    test::TempDir home;
    runNative(keys, {"probe"}, home, proxy, leaks, "probe");
  }

  std::atomic<int> started{0};
  inShards(keys, [&](const std::vector<SweepKey>& slice) {
    test::TempDir home;
    auto replies = runNative(slice, {"start", "stop"}, home, proxy, leaks, "start/stop");
    for (std::size_t i = 0; i < replies.size(); i += 2)
      started += replies[i].find(R"("ok":true)") != std::string::npos;
    for (pid_t pid : test::daemonsUnder(home.path())) {
      ADD_FAILURE() << "a daemon was left running";
      ::kill(pid, SIGKILL);
    }
    // Every tunnel was stopped: none left its password on disk.
    const auto keyFiles = keyFilesUnder(home);
    EXPECT_TRUE(keyFiles.empty()) << keyFiles.size() << " key files, first " << keyFiles.front();
  });

  // Serve mode reads a key as "start" and "probe" do, and a key refused
  // there is refused here with the same error, which the probe's replies
  // have shown already; so are the fetches of dynamic keys but for one per
  // single password. The keys that read are served, and of the pair
  // passwords only the forms that hold them raw (inside Base64 a password
  // cannot move a key's parts).
  std::vector<SweepKey> toServe;
  for (const auto& key : keys) {
    bool pair = key.text.find(kMarkC) != std::string::npos;
    bool reads = !key.dynamic && resolveAccessKey(kNoDeadline, key.text).has_value();
    if ((key.dynamic && !pair) || (reads && (!pair || key.blobs.empty()))) toServe.push_back(key);
  }
  std::atomic<int> served{0};
  inShards(toServe, [&](const std::vector<SweepKey>& slice) {
    test::TempDir home;
    for (const auto& key : slice) served += serveOnce(key, home, proxy, leaks);
    leaks.check("serve host.log", "(any)",
                test::readFile(dataDir(home) + "/host.log").value_or(""));
  });

  // Every fetch went to the one server each dynamic key names after its
  // password, never to a host read from a piece of it.
  const std::vector<std::string> fetched = proxy.requestLines();
  EXPECT_GE(fetched.size(), 50u);
  for (const auto& line : fetched) {
    leaks.check("proxy request", "(any)", line);
    EXPECT_TRUE(line.starts_with("CONNECT " + server + " ") ||
                line.starts_with("GET http://" + server + "/"))
        << line;
  }

  std::cout << keys.size() << " keys; " << started << " started, " << served << " served of "
            << toServe.size() << ", " << fetched.size() << " fetched\n";
  // Well-formed keys did come up, so their labels and records were looked at.
  EXPECT_GE(started, 50);
  EXPECT_GE(served, 50);
  EXPECT_EQ(leaks.count(), 0u) << leaks.report();
}

}  // namespace
}  // namespace embrix
