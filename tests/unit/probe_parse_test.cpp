/*
 * Runs parseTrace over a table of key=value bodies and checks the address and location it
 * extracts, or the error when no address remains.
 */
#include <gtest/gtest.h>

#include "host/probe.h"

namespace embrix {
namespace {

TEST(ParseTrace, ReadsIpAndLocLines) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view ip;  // empty: "no ip in trace response"
    std::string_view loc;
  };
  const Case cases[] = {
      {"typical page", "fl=1\nh=x\nip=203.0.113.7\nts=1.5\nloc=NL\ntls=TLSv1.3\n", "203.0.113.7",
       "NL"},
      {"later ip wins", "ip=198.51.100.1\nip=198.51.100.2\n", "198.51.100.2", ""},
      {"empty ip after a good one", "ip=198.51.100.1\nloc=DE\nip=\n", "", ""},
      {"empty loc after a good one", "loc=DE\nip=1.2.3.4\nloc=\n", "1.2.3.4", ""},
      {"blank before = is another key", "ip =1.2.3.4\n", "", ""},
      {"keys are case-sensitive", "IP=1.2.3.4\nLoc=US\n", "", ""},
      {"CRLF lines", "ip=2001:db8::1\r\nloc=US\r\n", "2001:db8::1", "US"},
      {"value keeps a further =", "ip=a=b\nloc==\n", "a=b", "="},
      {"value keeps blanks after =", "ip= 1.2.3.4 \n", " 1.2.3.4", ""},
      {"line trimmed of Unicode white space", "\xc2\xa0\tip=1.2.3.4\xe2\x80\x83\n", "1.2.3.4", ""},
      {"no loc line", "ip=1.2.3.4", "1.2.3.4", ""},
      {"line without =", "ip\n1.2.3.4\n", "", ""},
      {"empty body", "", "", ""},
  };
  for (const Case& c : cases) {
    Result<ExitInfo> got = parseTrace(c.body);
    // A missing loc is no error; it just stays empty.
    if (c.ip.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, "no ip in trace response") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->ip, c.ip) << c.name;
    EXPECT_EQ(got->loc, c.loc) << c.name;
  }
}

}  // namespace
}  // namespace embrix
