// The native channel as the browser sees it: the real binary, pipes on its
// standard streams, a temporary HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <random>
// GCC 12 warns falsely inside <regex>'s std::function when the sanitizers
// are on; nothing here is uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "host/json.h"
#include "tests/support/process.h"

namespace embrix {
namespace {

namespace fs = std::filesystem;
using test::nativeFrame;
using namespace std::chrono_literals;

// The tests feed length-prefixed JSON requests to the built host and compare its replies, its log
// and the way it ends. A frame is a four-byte little-endian length followed by that many bytes:
// nativeFrame() builds a matching one, while prefix() writes a bare length that may contradict
// what follows. Most tests go through run(), which sends the whole input and collects the output.
// Tests that watch a living process, or need a special standard stream, spawn a child themselves;
// where they hold its input pipe, they close it before waiting for the exit.
std::string prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

// Gives the last line without its line feed: for "a\nb\n" end is 3, the search starts at index 2
// and finds the feed at 1, and "b" is returned. The test for end == 0 keeps end - 1 from wrapping
// round on empty text.
std::string lastLine(const std::string& text) {
  const auto end = text.ends_with('\n') ? text.size() - 1 : text.size();
  const auto start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1));
}

class NativeChannel : public testing::Test {
 protected:
  // Returns a fresh set of options on each call, so a test can change argv, the directory or the
  // streams without touching another run.
  test::ProcessOptions options(std::vector<std::string> args = {}) const {
    test::ProcessOptions o;
    o.argv = {test::hostBinary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", home_.path()}};
    return o;
  }
  // The limit of 60 seconds turns a host that hangs into a result with timedOut set.
  test::RunResult run(std::string_view input, std::vector<std::string> args = {}) const {
    return test::runProcess(options(std::move(args)), input, 60s);
  }

  test::TempDir home_;
};

TEST_F(NativeChannel, FramingOutcomes) {
  struct Case {
    std::string name;
    std::string input;
    int exitCode;
    std::vector<std::string> replies;
    std::string logTail;  // how the last stderr line ends; empty: no stderr at all
  };
  const std::string unknownX = R"({"error":"unknown cmd \"x\"","ok":false})";
  const std::string unknownY = R"({"error":"unknown cmd \"y\"","ok":false})";
  // Input may stop before a frame, and also right after a complete prefix, with status 0. Stopping
  // inside the prefix or inside the body is an error. The explicit size 2 is needed because the
  // second byte is zero, which would otherwise end the string.
  const Case cases[] = {
      {"empty input", "", 0, {}, ""},
      {"two prefix bytes", std::string("\x05\x00", 2), 1, {}, "native loop: unexpected EOF"},
      {"length zero", prefix(0) + "{}", 1, {}, "native loop: bad native message length 0"},
      {"length 2^20+1",
       prefix(1048577) + "{}",
       1,
       {},
       "native loop: bad native message length 1048577"},
      {"prefix alone", prefix(5), 0, {}, ""},
      {"body cut short", prefix(20) + std::string(10, ' '), 1, {}, "native loop: unexpected EOF"},
      {"two frames at once",
       nativeFrame(R"({"cmd":"x"})") + nativeFrame(R"({"cmd":"y"})"),
       0,
       {unknownX, unknownY},
       "native: unknown cmd \"y\""},
      {"answered, then a bad length",
       nativeFrame(R"({"cmd":"x"})") + prefix(0),
       1,
       {unknownX},
       "native loop: bad native message length 0"},
      {"answered, then cut short",
       nativeFrame(R"({"cmd":"x"})") + prefix(9) + "{",
       1,
       {unknownX},
       "native loop: unexpected EOF"},
  };
  // A log line starts with date, time, source file and line number. regex_match must cover the
  // complete line, so text in front of the date would fail too.
  const std::regex logShape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cpp:\d+: .*)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult r = run(c.input);
    ASSERT_FALSE(r.timedOut);
    // Separates a normal exit from an end by signal before the status is compared.
    EXPECT_TRUE(r.status.exited());
    EXPECT_EQ(r.status.code, c.exitCode);
    const auto replies = test::splitFrames(r.out);
    ASSERT_TRUE(replies) << "broken reply stream";
    // Requests answered before the broken frame must still be there: an error ends the loop but
    // does not take back replies.
    EXPECT_EQ(*replies, c.replies);
    if (c.logTail.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.ends_with(c.logTail + "\n")) << r.err;
      EXPECT_TRUE(std::regex_match(lastLine(r.err), logShape)) << r.err;
    }
  }
}

TEST_F(NativeChannel, RefusedLengthLeavesTheBodyUnread) {
  // Zero, one more than the limit of 1048576, and the largest 32-bit value, which would turn into
  // -1 if it were read as signed.
  for (std::uint32_t length : {0u, 1048577u, 0xFFFFFFFFu}) {
    const std::string path = home_ / "input";
    // A regular file is used instead of a pipe because it has a read position that can be asked
    // for afterwards. It holds the four prefix bytes and 4096 more, so reading ahead would move
    // the position past 4.
    test::writeFile(path, prefix(length) + std::string(4096, 'x'));
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    test::SpawnOptions o;
    static_cast<test::ProcessOptions&>(o) = options();
    o.stdinFrom = fd;
    test::Child child = test::spawnProcess(o);
    const auto status = child.guard().wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    // The child shared this open file, so its offset shows what was read.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4) << length;
    ::close(fd);
  }
}

TEST_F(NativeChannel, RepliesAreExactBytes) {
  struct Case {
    std::string request;
    std::string reply;
  };
  // The rows fix how odd values are treated. null counts as an empty command, a later duplicate
  // wins, and the "x" in the trailing text row sits at offset 16, counted from zero. An invalid
  // byte and a lone surrogate both become U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {R"({"cmd":"Status"})", R"({"error":"unknown cmd \"Status\"","ok":false})"},
      {"null", R"({"error":"unknown cmd \"\"","ok":false})"},
      {R"({"cmd":5})",
       R"({"error":"json: cannot read number into text field \"cmd\"","ok":false})"},
      {R"({"cmd":"x","cmd":7})",
       R"({"error":"json: cannot read number into text field \"cmd\"","ok":false})"},
      {R"({"cmd":"status"}x)",
       R"({"error":"json: unexpected 'x' after the value at offset 16","ok":false})"},
      {R"({"cmd":"<a&b>"})", R"({"error":"unknown cmd \"\u003ca\u0026b\u003e\"","ok":false})"},
      {"{\"cmd\":\"\u2028\u2029\"}", R"({"error":"unknown cmd \"\\u2028\\u2029\"","ok":false})"},
      {R"({"cmd":"é"})", R"({"error":"unknown cmd \"é\"","ok":false})"},
      {R"({"CMD":"a","cmd":"b"})", R"({"error":"unknown cmd \"b\"","ok":false})"},
      {"{\"cmd\":\"\xff\"}", "{\"error\":\"unknown cmd \\\"\xef\xbf\xbd\\\"\",\"ok\":false}"},
      {R"({"cmd":"\ud800"})", "{\"error\":\"unknown cmd \\\"\xef\xbf\xbd\\\"\",\"ok\":false}"},
  };
  // All requests go through one process, so this also shows that a rejected request does not stop
  // the ones after it from being answered.
  std::string input;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    input += nativeFrame(c.request);
    want.push_back(c.reply);
  }
  const test::RunResult r = run(input);
  EXPECT_EQ(r.status.code, 0);
  // splitFrames consumes the stream exactly: every prefix equals its text's
  // length and nothing (no line feed) follows a reply.
  const auto replies = test::splitFrames(r.out);
  ASSERT_TRUE(replies);
  EXPECT_EQ(*replies, want);
}

TEST_F(NativeChannel, CommandMembersAreMatchedCaseFolded) {
  // Member names match in any case, unknown members are ignored, and the last duplicate decides.
  // The values are not folded: "Status" is an unknown command in the test above.
  const std::string requests[] = {R"({"CMD":"status"})", R"({"cmd":"status","extra":[1,{}]})",
                                  "{\"cmd\":\"x\",\"cmd\":\"status\"}"};
  std::string input;
  for (const auto& r : requests) input += nativeFrame(r);
  const test::RunResult r = run(input);
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto replies = test::splitFrames(r.out);
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), std::size(requests));
  for (const auto& reply : *replies) {
    auto v = json::parse(reply);
    ASSERT_TRUE(v && v->isObject()) << reply;
    bool ok = false;
    // Looks for a member named "ok" that is true. The && and == bind tighter than |=, so other
    // members leave the result as it was.
    for (const auto& [name, member] : v->object) ok |= name == "ok" && member.boolean;
    EXPECT_TRUE(ok) << "the status command should have answered: " << reply;
  }
}

TEST_F(NativeChannel, TakesTheLargestRequest) {
  std::string request = R"({"cmd":"x","pad":")";
  // The opening text has 18 characters and the closing quote and brace add 2, so 1048556 letters
  // fill the request to exactly 2^20 bytes, the largest length accepted.
  request += std::string(1048576 - request.size() - 2, 'p') + "\"}";
  ASSERT_EQ(request.size(), 1048576u);
  const test::RunResult r = run(nativeFrame(request));
  EXPECT_EQ(r.status.code, 0) << r.err;
  const auto replies = test::splitFrames(r.out);
  ASSERT_TRUE(replies);
  EXPECT_EQ(*replies, std::vector<std::string>{R"({"error":"unknown cmd \"x\"","ok":false})"});
}

TEST_F(NativeChannel, BrowserArgumentsSelectNativeMode) {
  // Only "serve" in small letters as the first argument leaves native mode. "Serve", and "serve"
  // in second place, must still be answered with frames.
  const std::vector<std::string> argLists[] = {
      {},
      {"chrome-extension://abcdefghijklmnop/"},
      {"chrome-extension://abcdefghijklmnop/", "--parent-window=0"},
      // Firefox: the manifest's path and the add-on's ID.
      {"/home/u/.mozilla/native-messaging-hosts/embrix.host.json", "tunnels@embrix.example"},
      {"Serve"},
      {"x", "serve"},
  };
  for (const auto& args : argLists) {
    const test::RunResult r = run(nativeFrame(R"({"cmd":"x"})"), args);
    EXPECT_EQ(r.status.code, 0) << (args.empty() ? "" : args[0]);
    // splitFrames returns an optional. One without a value is unequal to the vector, so a broken
    // stream fails here without a separate check.
    EXPECT_EQ(test::splitFrames(r.out),
              std::vector<std::string>{R"({"error":"unknown cmd \"x\"","ok":false})"});
  }
}

// What a person at a shell gets. A browser never passes these arguments.
TEST_F(NativeChannel, CommandLineHelpAndVersion) {
  const std::string version = std::string("embrix-host ") + EMBRIX_PROJECT_VERSION + "\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // all on standard output, in this order
  };
  const Case cases[] = {
      {{"--help"},
       {"Usage: embrix-host", "serve --key-file", "4-byte little-endian length",
        "{\"cmd\":\"status\"}", "Library/Application Support/embrix-tab", "host.log"}},
      {{"-h"}, {"Usage: embrix-host", "host.log"}},
      {{"--version"}, {version}},
      {{"serve", "--help"}, {"Usage of serve:\n", "-key-file string", "-listen string"}},
      {{"serve", "-h"}, {"Usage of serve:\n"}},
      {{"serve", "--version"}, {version}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Standard input is empty, so nothing that is printed can be the reply to a request.
    const test::RunResult r = run("", c.args);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.err, "");
    std::size_t at = 0;
    for (const auto& part : c.shown) {
      // Each search starts where the previous part was found, which is what enforces the order.
      at = r.out.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " in:\n" << r.out;
    }
    if (c.shown.front() == version) {
      // The version must be the entire output, so that a script can use it without picking it out
      // of other text.
      EXPECT_EQ(r.out, version);
    }
  }
  // The extension can ask the same of the host it talks to.
  const test::RunResult asked = run(nativeFrame(R"({"cmd":"version"})"));
  EXPECT_EQ(test::splitFrames(asked.out),
            std::vector<std::string>{std::string(R"({"ok":true,"version":")") +
                                     EMBRIX_PROJECT_VERSION + "\"}"});
}

// Started from a terminal the host says what it is for instead of waiting
// for frames nobody will type; and what it suggests works.
TEST_F(NativeChannel, OnATerminalItExplainsItselfAndExits) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other end can be opened only after these two calls have granted access to it and unlocked
  // it.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const fs::path err = fs::path(home_.path()) / "stderr.txt";
  test::SpawnOptions o;
  static_cast<test::ProcessOptions&>(o) = options();
  o.stdinFrom = terminal;
  o.stderrPath = err;
  test::Child child = test::spawnProcess(o);
  // Both ends stay open until the child has ended. Closing the master earlier would hang up the
  // terminal and could end the child for the wrong reason.
  const auto ended = child.guard().wait(20s);
  ::close(terminal);
  ::close(master);
  ASSERT_TRUE(ended) << "the host waited on a terminal";
  EXPECT_EQ(ended->code, 2);
  const std::string said = test::readFile(err).value_or("");
  EXPECT_NE(said.find("started by the browser"), std::string::npos) << said;

  const auto from = said.find("printf");
  ASSERT_NE(from, std::string::npos) << said;
  // Takes the suggested command from "printf" to the end of its line.
  std::string command = said.substr(from, said.find('\n', from) - from);
  const std::string name = "| embrix-host |";
  ASSERT_NE(command.find(name), std::string::npos) << command;
  // Puts the built binary in place of the bare name, in quotes, so that the shell runs this build
  // whatever PATH holds.
  command.replace(command.find(name), name.size(), "| '" + test::hostBinary() + "' |");
  test::ProcessOptions shell = options({});
  shell.argv = {"/bin/bash", "-c", command};
  const test::RunResult tried = test::runProcess(shell, "", 20s);
  // The output is the JSON text without the four length bytes, so the suggested command must strip
  // them itself as well as frame the request correctly.
  EXPECT_EQ(tried.out, R"({"ok":true,"running":false,"tunnels":[]})") << command << tried.err;
}

// Each reply must reach the pipe while the host still waits for the next
// request, not when it exits.
TEST_F(NativeChannel, RepliesArriveBeforeTheNextRequest) {
  test::SpawnOptions o;
  static_cast<test::ProcessOptions&>(o) = options();
  // run() would not do here, as it hands over the whole input at once. The test needs to hold the
  // input open while it reads.
  o.pipeStdin = o.pipeStdout = true;
  o.stderrPath = home_ / "stderr";
  test::Child child = test::spawnProcess(o);
  for (const std::string cmd : {"a", "b"}) {
    ASSERT_TRUE(child.writeStdin(nativeFrame(R"({"cmd":")" + cmd + "\"}")));
    const std::string reply = R"({"error":"unknown cmd \")" + cmd + R"(\"","ok":false})";
    // Reads exactly one frame, the prefix and the text, before the next request is sent. A host
    // that held its output back would leave this read without data.
    EXPECT_EQ(child.readStdout(4 + reply.size()),
              prefix(static_cast<std::uint32_t>(reply.size())) + reply);
  }
  child.closeStdin();
  const auto status = child.guard().wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(NativeChannel, BrokenPipeEndsTheProcessBySignal) {
  test::SpawnOptions o;
  static_cast<test::ProcessOptions&>(o) = options();
  o.pipeStdin = o.pipeStdout = true;
  o.stderrPath = home_ / "stderr";
  test::Child child = test::spawnProcess(o);
  // Closed before the request goes out. The reply is then written to a pipe that nobody reads,
  // which raises SIGPIPE.
  child.closeStdout();
  ASSERT_TRUE(child.writeStdin(nativeFrame(R"({"cmd":"x"})")));
  child.closeStdin();
  const auto status = child.guard().wait(30s);
  ASSERT_TRUE(status);
  // Expects the signal and not an exit status, so the host must neither ignore SIGPIPE nor turn it
  // into an ordinary error.
  EXPECT_EQ(status->signal, SIGPIPE);
}

// The host changes into the directory named by the path it was started with. The rows reach the
// same binary by absolute, relative and untidy paths, from different starting directories.
TEST_F(NativeChannel, WorksInItsOwnDirectory) {
  const fs::path binary = fs::absolute(test::hostBinary()).lexically_normal();
  const fs::path binDir = binary.parent_path();
  const std::string elsewhere = home_.path();
  const fs::path link = home_ / "linked-host";
  fs::create_symlink(binary, link);
  // want is the directory the process must end up in, whichever one it was started in.
  struct Case {
    std::string argv0;
    std::string startDir;
    fs::path want;
  };
  const Case cases[] = {
      {binary.string(), elsewhere, binDir},
      {fs::relative(binary, elsewhere).string(), elsewhere, binDir},
      {"./" + binary.filename().string(), binDir.string(), binDir},
      {"./" + binDir.filename().string() + "/" + binary.filename().string(),
       binDir.parent_path().string(), binDir},
      {binDir.string() + "/../" + binDir.filename().string() + "//./" + binary.filename().string(),
       elsewhere, binDir},
      // symbolic links are not followed: the link's own directory counts
      {link.string(), binDir.string(), fs::path(elsewhere)},
      {"./linked-host", elsewhere, fs::path(elsewhere)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0 + " from " + c.startDir);
    test::SpawnOptions o;
    static_cast<test::ProcessOptions&>(o) = options();
    // Replaces only the program's name and keeps the HOME that options() has set.
    o.argv[0] = c.argv0;
    o.cwd = c.startDir;
    o.pipeStdin = true;  // keeps it waiting for a request while we look
    test::Child child = test::spawnProcess(o);
    const std::string procCwd = "/proc/" + std::to_string(child.pid()) + "/cwd";
    // The start-up step runs at once; wait until the process is past exec.
    fs::path seen;
    // The result of the wait is not used: if the time runs out, the comparison below fails and
    // shows the directory last seen. equivalent() compares the directories themselves, so
    // different spellings of a path do not matter.
    test::waitUntil(
        [&] {
          std::error_code ec;
          seen = fs::read_symlink(procCwd, ec);
          return !ec && fs::equivalent(seen, fs::canonical(c.want), ec);
        },
        10s);
    EXPECT_EQ(seen, fs::canonical(c.want));
    // Ends the input, which lets the waiting host finish with status 0.
    child.closeStdin();
    const auto status = child.guard().wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
}

// The client the demo and people debugging keys use: one reply per line, and
// a non-zero status when a reply is broken.
TEST_F(NativeChannel, ClientPrintsOneReplyPerLine) {
  const std::string client = test::buildDir() + "/embrix-native-client";
  if (::access(client.c_str(), X_OK) != 0) GTEST_SKIP() << "build embrix-native-client first";
  const std::string unknownX = R"({"error":"unknown cmd \"x\"","ok":false})";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string out;
  };
  // Requests come from the arguments or, if there are none, from the lines of standard input,
  // where blank lines are skipped. /bin/cat returns a well-formed frame, so its text is printed,
  // but an array is not a reply object and the status is 1.
  const Case cases[] = {
      {{"--host", test::hostBinary(), R"({"cmd":"x"})", "null"},
       "",
       0,
       unknownX + "\n" + R"({"error":"unknown cmd \"\"","ok":false})" + "\n"},
      {{"--host=" + test::hostBinary()},
       "{\"cmd\":\"x\"}\n\n  \n{\"cmd\":\"x\"}\n",
       0,
       unknownX + "\n" + unknownX + "\n"},
      {{}, "{\"cmd\":\"x\"}\n", 0, unknownX + "\n"},    // the host beside the client
      {{"--host", "/bin/true", "{}"}, "", 1, ""},       // no reply at all
      {{"--host", "/bin/cat", "[1]"}, "", 1, "[1]\n"},  // an echo: not a reply object
      {{"--host", home_ / "missing", "{}"}, "", 1, ""},
  };
  for (const auto& c : cases) {
    test::ProcessOptions o = options();
    o.argv = {client};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    const test::RunResult r = test::runProcess(o, c.input, 60s);
    // Set after the run, because the client's error text is what explains a failed comparison.
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status.code, c.exitCode);
    EXPECT_EQ(r.out, c.out);
  }
}

// Any bytes on standard input end in replies and status 0, or status 1 with
// a log line: never a crash, a hang or a broken reply.
TEST_F(NativeChannel, SurvivesRandomInput) {
  // The fixed seed repeats the same rounds each time, so a failing round can be run again by its
  // number. The standard fixes the output of mt19937 but not that of its distributions, which is
  // why pick() uses a plain remainder.
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return rng() % n; };
  // No token makes a command that reaches the network or the tunnels.
  const std::string tokens[] = {"{",       "}",       "[",       "]",        ",",          ":",
                                "\"cmd\"", "\"CMD\"", "\"key\"", "\"x\"",    "\"Status\"", "null",
                                "true",    "1",       "-2.5e3",  "\"\\u",    "d800",       "\"",
                                "\\",      " ",       "\xff",    "\xc3\xa9", "\x01"};
  for (int round = 0; round < 40; ++round) {
    std::string input;
    int complete = 0;
    // Between none and five complete frames, so some rounds consist of nothing but the broken
    // ending.
    const int frames = static_cast<int>(pick(6));
    for (int f = 0; f < frames; ++f) {
      std::string body;
      if (pick(4) == 0) {
        body = R"({"cmd":"Status"})";
      } else {
        // At least one token, because an empty body would have length zero. The host refuses that
        // and stops, and the count of replies would no longer fit.
        const int n = 1 + static_cast<int>(pick(30));
        for (int i = 0; i < n; ++i) body += tokens[pick(std::size(tokens))];
      }
      input += nativeFrame(body);
      ++complete;
    }
    // Chooses how the input ends: a random length without a body, one to three bytes of a prefix,
    // a body far shorter than its announced 50 bytes, or a proper end.
    switch (pick(4)) {
      case 0:
        input += prefix(static_cast<std::uint32_t>(rng()));
        break;
      case 1:
        input += std::string(1 + pick(3), '\x07');
        break;
      case 2:
        input += prefix(50) + "{\"cmd\":";
        break;
      default:
        break;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const test::RunResult r = run(input);
    ASSERT_FALSE(r.timedOut);
    ASSERT_TRUE(r.status.exited()) << "signal " << r.status.signal;
    // Both are allowed, since a random prefix may by chance be a valid length with nothing after
    // it, which ends with status 0.
    ASSERT_TRUE(r.status.code == 0 || r.status.code == 1) << r.status.code;
    if (r.status.code == 1) {
      EXPECT_NE(lastLine(r.err).find(": native loop: "), std::string::npos) << r.err;
    }
    const auto replies = test::splitFrames(r.out);
    ASSERT_TRUE(replies);
    // Each complete frame gets exactly one reply, however garbled its text, and the broken ending
    // gets none.
    EXPECT_EQ(static_cast<int>(replies->size()), complete);
    for (const auto& reply : *replies) {
      auto v = json::parse(reply);
      // Raw bytes such as \xff from the request may be quoted in an error message, so each reply
      // is parsed to see that it is still valid JSON.
      ASSERT_TRUE(v && v->isObject()) << reply;
    }
  }
}

}  // namespace
}  // namespace embrix
