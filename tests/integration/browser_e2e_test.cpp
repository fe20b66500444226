// The whole road in real browsers: headless Chromium and headless Firefox ESR
// each load a test extension (tests/browser/<browser>/ with the shared
// tests/browser/road.js) that starts a tunnel through embrix-host over native
// messaging, points the browser's proxy at the tunnel's SOCKS5 port, loads a
// page, asks for status, stops, and starts once more before the browser is
// closed.
//
// The page lives on 127.0.0.1 but is addressed by a name that only ss-server,
// which resolves names for the tunnel, can look up. The report shows the same
// address failing before the tunnel and after the stop, and ss-server's log
// names the page's port.
//
// Everything runs in a network namespace of its own with only loopback when
// the test may create one.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/base64.h"
#include "host/json.h"
#include "host/unique_fd.h"
#include "support/extension_id.h"
#include "support/process.h"

namespace embrix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCipher = "chacha20-ietf-poly1305";
// No dots: HOSTALIASES only maps single-label names.
constexpr const char* kPageHost = "embrix-test-page";

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A loopback-only network of this process's own, so nothing the browser
// tries can leave the machine. Needs the right to create namespaces.
bool enterLoopbackNamespace(std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (sock.get() < 0 || ::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) {
    why = std::string("read lo flags: ") + std::strerror(errno);
    return false;
  }
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) {
    why = std::string("bring lo up: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool acceptsOn(int port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string randomHex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(rd() & 0xff));
    out += b;
  }
  return out;
}

const json::Value* member(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.object) {
    if (key == name) found = &value;
  }
  return found;
}

std::string text(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  return v && v->isString() ? v->text : std::string();
}

std::int64_t integer(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  if (!v || !v->isNumber()) return -1;
  auto i = json::integerOf(*v);
  return i ? *i : -1;
}

bool flag(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  return v && v->kind == json::Value::Kind::boolean && v->boolean;
}

// One running program as /proc shows it.
struct ProcessInfo {
  pid_t pid;
  std::string exe;
  std::vector<std::string> args;
};

std::vector<std::string> nulSeparated(const std::string& data) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : data) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

// Every process whose environment holds HOME=<home>: the browser, the hosts
// it started and their daemons all inherit the test's own HOME.
std::vector<ProcessInfo> processesWithHome(const std::string& home) {
  std::vector<ProcessInfo> found;
  const std::string wanted = "HOME=" + home;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto environ = readFile(entry.path() / "environ");
    if (!environ) continue;
    auto vars = nulSeparated(*environ);
    if (std::find(vars.begin(), vars.end(), wanted) == vars.end()) continue;
    ProcessInfo info{static_cast<pid_t>(std::stol(name)), {}, {}};
    info.exe = fs::read_symlink(entry.path() / "exe", ec).string();
    info.args = nulSeparated(readFile(entry.path() / "cmdline").value_or(""));
    found.push_back(std::move(info));
  }
  return found;
}

bool isHost(const ProcessInfo& p) {
  std::error_code ec;
  return p.exe == fs::canonical(hostBinary(), ec).string();
}
bool isDaemon(const ProcessInfo& p) {
  return isHost(p) && p.args.size() > 1 && p.args[1] == "serve";
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
}

// Whatever the test leaves running under its HOME is killed by PID.
class HomeReaper {
 public:
  explicit HomeReaper(std::string home) : home_(std::move(home)) {}
  ~HomeReaper() {
    for (const auto& p : processesWithHome(home_)) {
      if (p.pid != ::getpid()) ::kill(p.pid, SIGKILL);
    }
  }

 private:
  std::string home_;
};

// The end of a log, without the browser's complaints about a missing D-Bus.
std::string tail(const std::string& path, std::size_t bytes = 6000) {
  std::stringstream lines(readFile(path).value_or("(nothing)"));
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("dbus") == std::string::npos) kept += line + "\n";
  }
  return kept.size() > bytes ? kept.substr(kept.size() - bytes) : kept;
}

// A process's group and session, as /proc/<pid>/stat shows them.
struct ProcessIds {
  pid_t group = -1;
  pid_t session = -1;
};

std::optional<ProcessIds> processIds(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  ProcessIds ids;
  fields >> state >> parent >> ids.group >> ids.session;
  if (!fields) return std::nullopt;
  return ids;
}

// What the report says about the tunnel the browser leaves running.
struct LiveTunnel {
  std::string fingerprint;
  std::int64_t port = -1;
};

class BrowserTest : public ::testing::Test {
 protected:
  // The browser leads a process group of its own; what is left of it goes
  // with it. Until the leader is reaped the group cannot be anyone else's.
  ~BrowserTest() override {
    if (browser_.pid() > 0) ::kill(-browser_.pid(), SIGKILL);
  }

  // Derived fixtures find their browser first and skip without it.
  void SetUp() override {
    python_ = findProgram("python3");
    ssServer_ = findProgram("ss-server");
    ASSERT_FALSE(python_.empty()) << "python3 is needed";
    ASSERT_FALSE(ssServer_.empty()) << "ss-server (shadowsocks-libev) is needed";

    std::string why;
    inNamespace_ = enterLoopbackNamespace(why);
    if (!inNamespace_) {
      std::cerr << "note: running on the machine's loopback, no network namespace (" << why
                << "); the browser's resolver settings still keep it off the network\n";
    }
    for (const char* d : {"home", "profile", "out"}) fs::create_directories(work_ / d);
    home_ = work_ / "home";
    reaper_.emplace(home_);
  }

  // ss-server alone knows the page's name: an alias for 127.0.0.1 (where the
  // page server listens; "localhost" might lead to ::1) in a HOSTALIASES file
  // that only its environment names.
  void startShadowsocksServer() {
    password_ = randomHex(12);
    ssPort_ = freePort();
    writeFile(work_ / "hostaliases", std::string(kPageHost) + " 127.0.0.1\n", 0644);
    SpawnOptions options;
    options.argv = {ssServer_, "-s",      "127.0.0.1", "-p",    std::to_string(ssPort_),
                    "-k",      password_, "-m",        kCipher, "-v"};
    options.env = {{"HOSTALIASES", work_ / "hostaliases"}};
    options.stdoutPath = work_ / "out/ss-server.log";
    options.stderrPath = work_ / "out/ss-server.log";
    ssServerChild_ = spawnProcess(options);
    ASSERT_TRUE(waitUntil([&] { return acceptsOn(ssPort_); }, 10s))
        << "ss-server did not listen: " << tail(work_ / "out/ss-server.log");
  }

  void startWebServer() {
    SpawnOptions options;
    options.argv = {python_, sourceDir() + "/tests/browser/server.py", work_ / "out"};
    options.stderrPath = work_ / "out/server.log";
    webServer_ = spawnProcess(options);
    ASSERT_TRUE(waitUntil([&] { return readFile(work_ / "out/port").has_value(); }, 20s))
        << "page server did not start: " << tail(work_ / "out/server.log");
    webPort_ = std::stoi(*readFile(work_ / "out/port"));
  }

  // Assembles one browser's extension (tests/browser/<browser> and the shared
  // road.js) and tells it where everything is. Gives its manifest.
  json::Value prepareExtension(const std::string& browser) {
    const std::string dir = extensionDir();
    fs::copy(sourceDir() + "/tests/browser/" + browser, dir, fs::copy_options::recursive);
    fs::copy(sourceDir() + "/tests/browser/road.js", dir);
    const std::string key = "ss://" +
                            encodeBase64(std::string(kCipher) + ":" + password_,
                                         Base64Alphabet::urlSafe, Base64Padding::none) +
                            "@127.0.0.1:" + std::to_string(ssPort_) + "#browser%20test";
    pageUrl_ =
        "http://" + std::string(kPageHost) + ":" + std::to_string(webPort_) + "/page/" + token_;
    std::string config = "{\"key\":";
    json::appendString(config, key);
    config += ",\"pageUrl\":";
    json::appendString(config, pageUrl_);
    config += ",\"reportUrl\":";
    json::appendString(config, "http://127.0.0.1:" + std::to_string(webPort_) + "/report");
    config += "}";
    writeFile(dir + "/config.json", config, 0644);
    auto manifest = json::parse(readFile(dir + "/manifest.json").value_or(""));
    EXPECT_TRUE(manifest.has_value() && manifest->isObject());
    return manifest ? *manifest : json::Value();
  }

  void installHost(std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {sourceDir() + "/scripts/install-native-host", "--path", hostBinary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"HOME", home_}};
    auto run = runProcess(options);
    ASSERT_EQ(run.status.code, 0) << run.out << run.err;
  }

  void startBrowser(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.env = {{"HOME", home_}};
    options.ownProcessGroup = true;
    options.stdoutPath = work_ / "out/browser.log";
    options.stderrPath = work_ / "out/browser.log";
    browser_ = spawnProcess(options);
  }

  std::optional<json::Value> awaitReport() {
    const std::string path = work_ / "out/report.json";
    if (!waitUntil([&] { return readFile(path).has_value(); }, 120s, 200ms)) {
      ADD_FAILURE() << "the extension sent no report";
      return std::nullopt;
    }
    auto report = json::parse(*readFile(path));
    if (!report || !report->isObject()) {
      ADD_FAILURE() << "the report is no JSON object: " << *readFile(path);
      return std::nullopt;
    }
    EXPECT_EQ(text(*report, "error"), "");
    return *report;
  }

  // The road as the report tells it; gives the tunnel started last.
  LiveTunnel checkRoad(const json::Value& report) {
    const json::Value none;
    auto part = [&](std::string_view name) -> const json::Value& {
      const json::Value* v = member(report, name);
      return v && v->isObject() ? *v : none;
    };

    // The browser alone cannot reach the page; through the tunnel it can.
    EXPECT_FALSE(flag(part("direct"), "ok"));
    EXPECT_TRUE(flag(part("start"), "ok"));
    const std::string fingerprint = text(part("start"), "fingerprint");
    const std::int64_t port = integer(part("start"), "port");
    EXPECT_EQ(fingerprint.size(), 16u);
    EXPECT_GT(port, 0);
    EXPECT_EQ(text(part("start"), "listen"), "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(flag(part("page"), "ok"));
    EXPECT_NE(text(part("page"), "body").find(token_), std::string::npos);
    const std::string ssLog = readFile(work_ / "out/ss-server.log").value_or("");
    EXPECT_NE(ssLog.find("connect to " + std::string(kPageHost) + ":" + std::to_string(webPort_)),
              std::string::npos);
    const std::string requests = readFile(work_ / "out/requests.log").value_or("");
    std::size_t pageLoads = 0;
    for (std::size_t at = 0; (at = requests.find("/page/" + token_, at)) != std::string::npos; ++at)
      ++pageLoads;
    EXPECT_EQ(pageLoads, 1u) << requests;

    EXPECT_TRUE(flag(part("status"), "running"));
    EXPECT_EQ(text(part("status"), "fingerprint"), fingerprint);
    EXPECT_EQ(integer(part("status"), "port"), port);

    // After stop the port is dead: the same proxy setting loads nothing.
    EXPECT_TRUE(flag(part("stop"), "ok"));
    EXPECT_FALSE(flag(part("stop"), "running"));
    EXPECT_FALSE(flag(part("afterStop"), "ok"));

    EXPECT_TRUE(flag(part("restart"), "ok"));
    EXPECT_EQ(text(part("restart"), "fingerprint"), fingerprint);
    return {fingerprint, integer(part("restart"), "port")};
  }

  std::vector<ProcessInfo> nativeHosts() {
    std::vector<ProcessInfo> hosts;
    for (auto& p : processesWithHome(home_)) {
      if (isHost(p) && !isDaemon(p)) hosts.push_back(std::move(p));
    }
    return hosts;
  }

  // Once the browser is gone: no host of its is left, and the one daemon
  // still running is the restarted tunnel's. Gives the daemon's PID.
  pid_t survivingDaemon(const LiveTunnel& tunnel) {
    EXPECT_TRUE(waitUntil([&] { return nativeHosts().empty(); }, 10s))
        << "host processes left behind: " << nativeHosts().size();
    std::vector<pid_t> daemons;
    for (const auto& p : processesWithHome(home_)) {
      if (isDaemon(p)) daemons.push_back(p.pid);
    }
    if (daemons.size() != 1) {
      ADD_FAILURE() << daemons.size()
                    << " daemons: the stopped one must be gone, the restarted one alive";
      return -1;
    }
    auto record = json::parse(
        readFile(dataDir() + "/tunnels/" + tunnel.fingerprint + ".json").value_or("missing"));
    EXPECT_TRUE(record.has_value());
    if (record) {
      EXPECT_EQ(integer(*record, "pid"), daemons.front());
    }
    EXPECT_TRUE(acceptsOn(static_cast<int>(tunnel.port)));
    return daemons.front();
  }

  // The next browser session's host finds the daemon and stops it.
  void stopThroughFreshHost(const LiveTunnel& tunnel, pid_t daemon) {
    auto status = askFreshHost(R"({"cmd":"status"})");
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(flag(*status, "running"));
    EXPECT_EQ(text(*status, "fingerprint"), tunnel.fingerprint);
    EXPECT_EQ(integer(*status, "port"), tunnel.port);

    auto stopped = askFreshHost(R"({"cmd":"stop"})");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(flag(*stopped, "ok"));
    EXPECT_FALSE(flag(*stopped, "running"));
    EXPECT_TRUE(waitUntil([&] { return processGone(daemon); }, 10s));
  }

  std::string accessKey(const std::string& label) const {
    return "ss://" +
           encodeBase64(std::string(kCipher) + ":" + password_, Base64Alphabet::urlSafe,
                        Base64Padding::none) +
           "@127.0.0.1:" + std::to_string(ssPort_) + "#" + label;
  }

  // The reference extension's popup, used through an npm driver the way a
  // person uses it: paste a key, Connect, read, Disconnect. Screenshots go to
  // the build tree's test-artifacts/.
  void usePopup(const std::string& engine, const std::string& popupUrl, std::string configTail) {
    const std::string driverDir = sourceDir() + "/tests/browser/popup";
    ASSERT_TRUE(fs::exists(driverDir + "/node_modules/puppeteer-core"))
        << "the popup driver is not installed: run scripts/deps.sh (npm ci in " << driverDir << ")";
    const std::string node = findProgram("node");
    ASSERT_FALSE(node.empty()) << "node is needed: run scripts/deps.sh";
    pageUrl_ =
        "http://" + std::string(kPageHost) + ":" + std::to_string(webPort_) + "/page/" + token_;
    const std::string artifacts = buildDir() + "/test-artifacts";
    fs::create_directories(artifacts);
    screenshot_ = artifacts + "/popup-" + engine + ".png";
    fs::remove(screenshot_);
    badKey_ = "no key in here " + token_;

    std::string config = "{\"engine\":";
    json::appendString(config, engine);
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"executable", browserProgram_},
             {"extensionDir", sourceDir() + "/extension"},
             {"popupUrl", popupUrl},
             {"badKey", badKey_},
             {"key", accessKey("popup%20test")},
             {"pageUrl", pageUrl_},
             {"screenshot", screenshot_},
             {"hostBinary", hostBinary()}}) {
      config += ",\"" + std::string(name) + "\":";
      json::appendString(config, value);
    }
    // In a namespace of its own the probe's name lookup cannot leave the
    // machine; elsewhere the exit check is not clicked.
    config += std::string(",\"checkExit\":") + (inNamespace_ ? "true" : "false");
    config += configTail + "}";
    writeFile(work_ / "popup.json", config, 0600);

    ProcessOptions options;
    options.argv = {node, driverDir + "/popup.mjs", work_ / "popup.json"};
    options.env = {{"HOME", home_}, {"TMPDIR", work_.path()}};
    auto run = runProcess(options, {}, 280s);
    writeFile(work_ / "out/browser.log", run.err, 0600);
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::size_t lastLine = out.rfind('\n');
    auto seen = json::parse(lastLine == std::string::npos ? out : out.substr(lastLine + 1));
    ASSERT_TRUE(seen && seen->isObject()) << "driver said: " << run.out << run.err;
    seen_ = *seen;
    ASSERT_EQ(text(seen_, "failure"), "") << run.err;
  }

  const json::Value& seenPart(std::string_view name) {
    static const json::Value none;
    const json::Value* v = member(seen_, name);
    return v && v->isObject() ? *v : none;
  }

  // What the popup showed, held against the host's own answers.
  void checkPopup() {
    // The page is out of reach without the tunnel, before and after.
    EXPECT_FALSE(flag(seenPart("before"), "ok"));
    EXPECT_FALSE(flag(seenPart("opened"), "connected"));
    EXPECT_EQ(text(seenPart("opened"), "state"), "Not connected");

    // A key the host refuses: its own words, in plain view.
    auto refusal = askFreshHost(R"({"cmd":"start","key":")" + badKey_ + "\"}");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_FALSE(text(*refusal, "error").empty());
    EXPECT_EQ(text(seenPart("refused"), "error"), text(*refusal, "error"));
    EXPECT_FALSE(flag(seenPart("refused"), "connected"));

    const json::Value& connected = seenPart("connected");
    EXPECT_TRUE(flag(connected, "connected")) << text(connected, "error");
    EXPECT_EQ(text(connected, "state"), "Connected");
    EXPECT_EQ(text(connected, "error"), "");
    EXPECT_EQ(text(seen_, "keyLeftInPopup"), "");
    auto png = readFile(screenshot_);
    ASSERT_TRUE(png.has_value()) << "no screenshot at " << screenshot_;
    EXPECT_EQ(png->substr(0, 4), "\x89PNG");

    EXPECT_TRUE(flag(seenPart("page"), "ok")) << text(seenPart("page"), "text");
    EXPECT_NE(text(seenPart("page"), "text").find(token_), std::string::npos);
    const std::string ssLog = readFile(work_ / "out/ss-server.log").value_or("");
    EXPECT_NE(ssLog.find("connect to " + std::string(kPageHost) + ":" + std::to_string(webPort_)),
              std::string::npos);

    if (inNamespace_) {
      const json::Value& exit = seenPart("exit");
      EXPECT_FALSE(flag(exit, "exitShown"));
      EXPECT_EQ(text(exit, "error").rfind("Get \"https://", 0), 0u) << text(exit, "error");
      EXPECT_NE(text(exit, "error").find("/cdn-cgi/trace\": "), std::string::npos);
    }

    // A popup opened afresh shows the same tunnel, found through the host.
    const json::Value& reopened = seenPart("reopened");
    EXPECT_TRUE(flag(reopened, "connected"));
    EXPECT_EQ(text(reopened, "port"), text(connected, "port"));
    EXPECT_EQ(text(reopened, "label"), text(connected, "label"));
    EXPECT_EQ(text(connected, "server"), "127.0.0.1");

    EXPECT_FALSE(flag(seenPart("disconnected"), "connected"));
    EXPECT_EQ(text(seenPart("disconnected"), "error"), "");
    EXPECT_FALSE(flag(seenPart("after"), "ok")) << text(seenPart("after"), "text");

    // The tunnel stopped behind the extension's back: the popup says so.
    EXPECT_TRUE(flag(seenPart("reconnected"), "connected"));
    EXPECT_TRUE(flag(seen_, "stoppedElsewhere"));
    EXPECT_FALSE(flag(seenPart("gone"), "connected"));
    EXPECT_NE(text(seenPart("gone"), "notice").find("is gone"), std::string::npos)
        << text(seenPart("gone"), "notice");

    // Chromium's one proxy setting is the extension's exactly while connected.
    const bool chromium = text(seen_, "engine") == "chromium";
    const std::string held = chromium ? "controlled_by_this_extension" : "";
    const std::string free = chromium ? "controllable_by_this_extension" : "";
    EXPECT_EQ(text(connected, "proxy"), held);
    EXPECT_EQ(text(seenPart("disconnected"), "proxy"), free);
    EXPECT_EQ(text(seenPart("gone"), "proxy"), free);

    if (chromium) {
      // After a restart the popup finds the tunnel the host still runs.
      const json::Value& before = seenPart("beforeRestart");
      const json::Value& after = seenPart("restarted");
      EXPECT_TRUE(flag(before, "connected"));
      EXPECT_TRUE(flag(after, "connected")) << text(after, "error");
      EXPECT_EQ(text(after, "port"), text(before, "port"));
      EXPECT_EQ(text(after, "proxy"), held);
      EXPECT_TRUE(flag(seenPart("restartedPage"), "ok")) << text(seenPart("restartedPage"), "text");
      EXPECT_NE(text(seenPart("restartedExit"), "error").find("paste the key again"),
                std::string::npos);
      EXPECT_TRUE(flag(seenPart("restartedExit"), "keyBoxShown"));
      EXPECT_FALSE(flag(seenPart("restartedDisconnected"), "connected"));
    }

    // Disconnect stopped the tunnel itself.
    auto status = askFreshHost(R"({"cmd":"status"})");
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(flag(*status, "running"));
  }

  // The profile (extension storage included) holds no part of the key.
  void checkProfileKeepsNoKey(const std::string& profile) {
    const std::string userInfo = encodeBase64(std::string(kCipher) + ":" + password_,
                                              Base64Alphabet::urlSafe, Base64Padding::none);
    std::error_code ec;
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(profile, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      ++files;
      const std::string data = readFile(it->path()).value_or("");
      EXPECT_EQ(data.find(password_), std::string::npos) << it->path();
      EXPECT_EQ(data.find(userInfo), std::string::npos) << it->path();
    }
    EXPECT_GT(files, 10u) << "no profile at " << profile;
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << diagnostics();
  }

  std::string diagnostics() {
    return "\n--- report ---\n" + readFile(work_ / "out/report.json").value_or("(none)") +
           "\n--- browser ---\n" + tail(work_ / "out/browser.log") + "\n--- host.log ---\n" +
           tail(dataDir() + "/host.log") + "\n--- ss-server ---\n" +
           tail(work_ / "out/ss-server.log");
  }

  std::string dataDir() const { return home_ + "/Library/Application Support/embrix-tab"; }
  std::string extensionDir() const { return work_ / "extension"; }

  // One request to a fresh host process, as the next browser session would send it.
  std::optional<json::Value> askFreshHost(const std::string& request) {
    ProcessOptions options;
    options.argv = {hostBinary()};
    options.env = {{"HOME", home_}};
    auto run = runProcess(options, nativeFrame(request), 30s);
    auto frames = splitFrames(run.out);
    if (run.status.code != 0 || !frames || frames->size() != 1) {
      ADD_FAILURE() << "host answered " << request << " with status " << run.status.code << ": "
                    << run.out << run.err;
      return std::nullopt;
    }
    auto reply = json::parse(frames->front());
    if (!reply) return std::nullopt;
    return *reply;
  }

  TempDir work_;
  std::string home_, browserProgram_, python_, ssServer_, password_, pageUrl_;
  std::string screenshot_, badKey_;
  json::Value seen_;
  std::string token_ = randomHex(8);
  int ssPort_ = 0, webPort_ = 0;
  bool inNamespace_ = false;
  std::optional<HomeReaper> reaper_;
  Child ssServerChild_, webServer_, browser_;
};

class ChromiumBrowserTest : public BrowserTest {
 protected:
  void SetUp() override {
    browserProgram_ = findProgram("chromium");
    if (browserProgram_.empty()) browserProgram_ = findProgram("chromium-browser");
    if (browserProgram_.empty()) {
      GTEST_SKIP() << "no chromium on PATH; install it (apt-get install chromium, or "
                      "scripts/deps.sh) to run the Chromium test";
    }
    BrowserTest::SetUp();
  }

  void startChromium() {
    startBrowser({browserProgram_, "--headless=new", "--no-sandbox", "--disable-gpu",
                  "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-default-apps",
                  "--no-default-browser-check", "--disable-features=NetworkTimeServiceQuerying",
                  // The page's name is left out on purpose: it must not be
                  // reachable except through the tunnel.
                  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                  "--user-data-dir=" + work_ / "profile", "--load-extension=" + extensionDir(),
                  "about:blank"});
  }
};

TEST_F(ChromiumBrowserTest, ExtensionTunnelsAPageThroughTheHost) {
  ASSERT_NO_FATAL_FAILURE(startShadowsocksServer());
  ASSERT_NO_FATAL_FAILURE(startWebServer());
  const json::Value manifest = prepareExtension("chromium");
  const std::string extensionId = extensionIdFromKey(text(manifest, "key"));
  ASSERT_EQ(extensionId.size(), 32u);
  ASSERT_NO_FATAL_FAILURE(
      installHost({"--extension-id", extensionId, "--user-data-dir", work_ / "profile"}));
  startChromium();

  auto report = awaitReport();
  ASSERT_TRUE(report.has_value());
  const LiveTunnel tunnel = checkRoad(*report);

  // Closing the browser ends its host; the tunnel left running stays.
  ::kill(browser_.pid(), SIGTERM);
  EXPECT_TRUE(browser_.guard().wait(30s).has_value()) << "chromium did not exit on SIGTERM";
  const pid_t daemon = survivingDaemon(tunnel);
  ASSERT_GT(daemon, 0);
  stopThroughFreshHost(tunnel, daemon);
}

TEST_F(ChromiumBrowserTest, PopupConnectsAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(startShadowsocksServer());
  ASSERT_NO_FATAL_FAILURE(startWebServer());
  auto manifest = json::parse(readFile(sourceDir() + "/extension/manifest.json").value_or(""));
  ASSERT_TRUE(manifest.has_value());
  const std::string extensionId = extensionIdFromKey(text(*manifest, "key"));
  ASSERT_EQ(extensionId.size(), 32u);
  // Chromium's own directory, where it reads the host's manifest from.
  const std::string profile = home_ + "/.config/chromium";
  fs::create_directories(profile);
  ASSERT_NO_FATAL_FAILURE(installHost({"--extension", "--browser", "chromium"}));

  std::string tail = ",\"userDataDir\":";
  json::appendString(tail, profile);
  tail +=
      ",\"chromiumArgs\":[\"--no-sandbox\",\"--disable-gpu\",\"--disable-quic\","
      "\"--disable-background-networking\",\"--disable-component-update\","
      "\"--disable-sync\",\"--no-first-run\","
      // The page's name is left out on purpose: it must not be reachable
      // except through the tunnel.
      "\"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1\"]";
  ASSERT_NO_FATAL_FAILURE(
      usePopup("chromium", "chrome-extension://" + extensionId + "/popup.html", tail));
  checkPopup();
  checkProfileKeepsNoKey(profile);
}

class FirefoxBrowserTest : public BrowserTest {
 protected:
  void SetUp() override {
    // Only ESR builds load the unsigned test add-on.
    browserProgram_ = findProgram("firefox-esr");
    if (browserProgram_.empty()) {
      GTEST_SKIP() << "no firefox-esr on PATH; install it (apt-get install firefox-esr, or "
                      "scripts/deps.sh) to run the Firefox test";
    }
    BrowserTest::SetUp();
  }

  // A profile that loads the unsigned add-on from its extensions directory
  // at start, under the add-on's ID.
  void prepareProfile(const std::string& addonId) {
    const std::string profile = work_ / "profile";
    std::string prefs =
        "user_pref(\"xpinstall.signatures.required\", false);\n"
        "user_pref(\"extensions.autoDisableScopes\", 0);\n"
        "user_pref(\"extensions.enabledScopes\", 15);\n"
        // Nothing the test does not ask for.
        "user_pref(\"app.update.disabledForTesting\", true);\n"
        "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
        "user_pref(\"browser.safebrowsing.update.enabled\", false);\n"
        "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
        "user_pref(\"extensions.update.enabled\", false);\n"
        "user_pref(\"network.captive-portal-service.enabled\", false);\n"
        "user_pref(\"network.connectivity-service.enabled\", false);\n";
    if (!inNamespace_) {
      // Off the namespace every name the browser looks up lands on a
      // loopback address where nothing listens, so no lookup leaves the
      // machine and the page's name still leads nowhere without the tunnel.
      prefs += "user_pref(\"network.dns.forceResolve\", \"127.0.0.2\");\n";
    }
    writeFile(profile + "/user.js", prefs, 0644);
    fs::create_directories(profile + "/extensions");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(extensionDir()))
      files.push_back(entry.path().filename());
    ProcessOptions zip;
    zip.argv = {python_, "-m", "zipfile", "-c", profile + "/extensions/" + addonId + ".xpi"};
    zip.argv.insert(zip.argv.end(), files.begin(), files.end());
    zip.cwd = extensionDir();
    auto run = runProcess(zip);
    ASSERT_EQ(run.status.code, 0) << run.err;
  }

  void startFirefox() {
    startBrowser({browserProgram_, "--headless", "--profile", work_ / "profile", "--no-remote",
                  "about:blank"});
  }
};

TEST_F(FirefoxBrowserTest, AddOnTunnelsAPageThroughTheHost) {
  ASSERT_NO_FATAL_FAILURE(startShadowsocksServer());
  ASSERT_NO_FATAL_FAILURE(startWebServer());
  const json::Value manifest = prepareExtension("firefox");
  const json::Value* settings = member(manifest, "browser_specific_settings");
  const json::Value* gecko = settings ? member(*settings, "gecko") : nullptr;
  const std::string addonId = gecko ? text(*gecko, "id") : std::string();
  ASSERT_FALSE(addonId.empty()) << "the add-on's manifest names no gecko ID";
  // What Firefox leaves behind once it has run: the installer registers only
  // browsers that have their own directory.
  fs::create_directories(home_ + "/.mozilla");
  ASSERT_NO_FATAL_FAILURE(installHost({"--browser", "firefox", "--extension-id", addonId}));
  const std::string hostManifest = home_ + "/.mozilla/native-messaging-hosts/embrix.host.json";
  ASSERT_TRUE(fs::exists(hostManifest));
  ASSERT_NO_FATAL_FAILURE(prepareProfile(addonId));
  startFirefox();

  auto report = awaitReport();
  ASSERT_TRUE(report.has_value());
  const LiveTunnel tunnel = checkRoad(*report);

  // Firefox started the host the manifest names, telling it the manifest
  // and the add-on; the host took those for native mode.
  auto hosts = nativeHosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts.front().args, (std::vector<std::string>{fs::canonical(hostBinary()).string(),
                                                          hostManifest, addonId}));

  // Closing Firefox through its process group, as a terminal does, reaches
  // the host too; the daemon left that group when it started.
  const pid_t group = browser_.pid();
  ::kill(-group, SIGTERM);
  EXPECT_TRUE(browser_.guard().wait(30s).has_value()) << "firefox did not exit on SIGTERM";
  const pid_t daemon = survivingDaemon(tunnel);
  ASSERT_GT(daemon, 0);
  auto ids = processIds(daemon);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->session, daemon) << "the daemon leads no session of its own";
  EXPECT_NE(ids->group, group);
  stopThroughFreshHost(tunnel, daemon);
}

TEST_F(FirefoxBrowserTest, PopupConnectsAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(startShadowsocksServer());
  ASSERT_NO_FATAL_FAILURE(startWebServer());
  auto manifest = json::parse(readFile(sourceDir() + "/extension/manifest.json").value_or(""));
  ASSERT_TRUE(manifest.has_value());
  const json::Value* settings = member(*manifest, "browser_specific_settings");
  const json::Value* gecko = settings ? member(*settings, "gecko") : nullptr;
  const std::string addonId = gecko ? text(*gecko, "id") : std::string();
  ASSERT_FALSE(addonId.empty());
  fs::create_directories(home_ + "/.mozilla");
  ASSERT_NO_FATAL_FAILURE(installHost({"--extension", "--browser", "firefox"}));

  // The add-on's address is random per profile unless the profile fixes it.
  const std::string h = randomHex(16);
  const std::string uuid = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
                           h.substr(16, 4) + "-" + h.substr(20, 12);
  std::string uuids = "{";
  json::appendString(uuids, addonId);
  uuids += ":";
  json::appendString(uuids, uuid);
  uuids += "}";
  const std::string profile = work_ / "profile";
  std::string tail = ",\"userDataDir\":";
  json::appendString(tail, profile);
  tail += ",\"firefoxPrefs\":{\"extensions.webextensions.uuids\":";
  json::appendString(tail, uuids);
  tail +=
      ",\"app.update.disabledForTesting\":true"
      ",\"browser.safebrowsing.update.enabled\":false"
      ",\"extensions.update.enabled\":false"
      ",\"network.captive-portal-service.enabled\":false"
      ",\"network.connectivity-service.enabled\":false";
  // Off the namespace every lookup lands on a loopback address where nothing
  // listens, so none leaves the machine and the page still needs the tunnel.
  if (!inNamespace_) tail += ",\"network.dns.forceResolve\":\"127.0.0.2\"";
  tail += "}";
  ASSERT_NO_FATAL_FAILURE(usePopup("firefox", "moz-extension://" + uuid + "/popup.html", tail));
  checkPopup();
  checkProfileKeepsNoKey(profile);
}

}  // namespace
}  // namespace embrix::test
