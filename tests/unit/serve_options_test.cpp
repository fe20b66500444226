/*
 * Checks the front part of the serve command through three functions: parseServeOptions,
 * loopbackOnly and serveUsage. The first two are driven by tables, each row pairing an input with
 * the result wanted, and the usage text is compared as one whole string. A parse gives an outcome,
 * the option values and an error text. The value tests require the outcome to be run before they
 * look at the options, while the error tests look at outcome and error alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/socks.h"

namespace embrix {
namespace {

using Outcome = ServeOptionsParse::Outcome;

// One dash or two mean the same, and a value follows either "=" or as the next argument. The split
// is at the first "=", so "--key-file=a=b" gives "a=b". A repeated option keeps its last value,
// and one not given keeps its default, which is empty except for listen.
TEST(ServeOptions, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string listen, keyFile, stateFile;
  };
  const Case cases[] = {
      {{}, "127.0.0.1:0", "", ""},
      {{"--listen", "127.0.0.1:9", "--key-file", "k", "--state-file", "s"},
       "127.0.0.1:9",
       "k",
       "s"},
      {{"-listen=127.0.0.1:1", "-key-file=k"}, "127.0.0.1:1", "k", ""},
      {{"--key-file=a=b"}, "127.0.0.1:0", "a=b", ""},
      {{"--key-file="}, "127.0.0.1:0", "", ""},
      // The next argument is the value even when it looks like an option.
      {{"--key-file", "--listen"}, "127.0.0.1:0", "--listen", ""},
      {{"-key-file", "a", "-key-file", "b"}, "127.0.0.1:0", "b", ""},
      // "--" ends the options; so does the first argument that is no option,
      // and nothing after either is looked at, bad options included.
      {{"--key-file", "k", "--", "--state-file", "s"}, "127.0.0.1:0", "k", ""},
      {{"-key-file", "k", "extra", "--bogus"}, "127.0.0.1:0", "k", ""},
      {{"-", "--key-file", "k"}, "127.0.0.1:0", "", ""},
  };
  for (const auto& c : cases) {
    auto p = parseServeOptions(c.args);
    // Stops at the first row that fails to parse, since its option values would say nothing.
    ASSERT_EQ(p.outcome, Outcome::run) << ::testing::PrintToString(c.args) << ": " << p.error;
    EXPECT_EQ(p.options.listen, c.listen) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.options.keyFile, c.keyFile) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.options.stateFile, c.stateFile) << ::testing::PrintToString(c.args);
  }
}

// Arguments are taken from left to right and the first error, help or version request decides, so
// "--bogus" after "-version" goes unnoticed. An unknown option or a missing value is reported with
// one dash however it was typed, while a syntax error quotes the argument whole.
TEST(ServeOptions, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, Outcome::error, "flag provided but not defined: -bogus"},
      {{"--key-file"}, Outcome::error, "flag needs an argument: -key-file"},
      {{"---listen", "x"}, Outcome::error, "bad flag syntax: ---listen"},
      {{"-=x"}, Outcome::error, "bad flag syntax: -=x"},
      {{"-h"}, Outcome::help, ""},
      {{"-help"}, Outcome::help, ""},
      {{"--h"}, Outcome::help, ""},
      {{"--help"}, Outcome::help, ""},
      {{"--key-file", "k", "--help", "--bogus"}, Outcome::help, ""},
      {{"--version"}, Outcome::version, ""},
      {{"-version", "--bogus"}, Outcome::version, ""},
      {{"--version=1"}, Outcome::error, "flag provided but not defined: -version"},
  };
  for (const auto& c : cases) {
    auto p = parseServeOptions(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(ServeOptions, OnlyLoopbackListenersGoWithoutAWarning) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.8.9.10", true},      {"::1", true},
      {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},        {"::", false},
      {"192.168.1.20", false},    {"10.0.0.1", false},       {"fe80::1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:0.0.0.0", false},
  };
  for (const auto& [text, quiet] : cases)
    EXPECT_EQ(loopbackOnly(asio::ip::make_address(text)), quiet) << text;
}

// Compared byte for byte: each description line starts with four spaces and a tab, and the default
// shown must stay equal to the one the parser applies.
TEST(ServeOptions, UsageListsOptionsInNameOrder) {
  EXPECT_EQ(serveUsage(),
            "Usage of serve:\n"
            "  -key-file string\n"
            "    \tfile containing ss:// transport\n"
            "  -listen string\n"
            "    \tlocal SOCKS5 listen address (default \"127.0.0.1:0\")\n"
            "  -state-file string\n"
            "    \tper-tunnel state json\n");
}

}  // namespace
}  // namespace embrix
