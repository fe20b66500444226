/*
 * Pins down how a host and port are split from one text and joined back. The split table fixes the
 * two parts or the exact refusal text; the join table feeds the joined text to splitHostPort, so
 * the two functions must agree on when a host needs brackets.
 */
#include "host/host_port.h"

#include <gtest/gtest.h>

#include <string>

namespace embrix {
namespace {

TEST(SplitHostPort, TakesOnePairOfBracketsAndRefusesEveryOtherBracketOrColon) {
  struct Case {
    std::string text;
    std::string host;  // or the reason, when it fails
    std::string port;
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.1:8388", "192.0.2.1", "8388", true},
      {"example.test:443", "example.test", "443", true},
      {"[2001:db8::1]:80", "2001:db8::1", "80", true},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", true},
      {"h:", "h", "", true},
      {":80", "", "80", true},
      {"[]:1", "", "1", true},
      {"h:x", "h", "x", true},  // the port is the caller's to judge
      {"h", "missing port in address", "", false},
      {"[::1]", "missing port in address", "", false},
      {"[::1]x:80", "missing port in address", "", false},
      {"[::1]:8:0", "too many colons in address", "", false},
      {"2001:db8::1:80", "too many colons in address", "", false},
      {"[2001:db8::1:80", "missing ']' in address", "", false},
      {"a[b:80", "unexpected '[' in address", "", false},
      {"[[127.0.0.1]]:80", "missing port in address", "", false},
      {"[a[b]:80", "unexpected '[' in address", "", false},
      {"a]b:80", "unexpected ']' in address", "", false},
      {"[a]:8]", "unexpected ']' in address", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = splitHostPort(c.text);
    // Stops before the wrong side is read: split->host needs a value and split.error() needs a
    // failure.
    ASSERT_EQ(split.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port);
    } else {
      EXPECT_EQ(split.error(), c.host);
    }
  }
}

// Whatever the joiner writes, the splitter gives back, or refuses: it never
// reads another host out of it.
TEST(JoinHostPort, BracketsHostsTheSplitterWouldMisreadAndRoundTrips) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1", "192.0.2.1:8388"},         {"::1", "[::1]:8388"},
      {"fe80::1%eth0", "[fe80::1%eth0]:8388"}, {"example.test", "example.test:8388"},
      {"[127.0.0.1]", "[[127.0.0.1]]:8388"},   {"", ":8388"},
  };
  for (const auto& [host, joined] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(joinHostPort(host, std::uint16_t{8388}), joined);
    EXPECT_EQ(joinHostPort(host, "8388"), joined);
    auto split = splitHostPort(joined);
    if (split) {
      EXPECT_EQ(split->host, host);
      EXPECT_EQ(split->port, "8388");
    } else {
      EXPECT_TRUE(host.starts_with('['));
    }
  }
}

}  // namespace
}  // namespace embrix
