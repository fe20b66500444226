#include <gtest/gtest.h>

#include <string>

#include "host/transport/target_address.h"

namespace embrix::transport {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::vector<std::uint8_t> nameHeader(const std::string& name, int port) {
  std::vector<std::uint8_t> out = {0x03, static_cast<std::uint8_t>(name.size())};
  for (char c : name) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return out;
}

TEST(TransportTargetAddress, EncodesByFamily) {
  struct Case {
    std::string target;
    std::vector<std::uint8_t> header;
  };
  const std::string longest(255, 'a');
  const Case cases[] = {
      {"192.0.2.1:443", bytes({0x01, 192, 0, 2, 1, 0x01, 0xbb})},
      {"[::ffff:192.0.2.1]:80", bytes({0x01, 192, 0, 2, 1, 0, 80})},
      {"[2001:db8::1]:65535",
       bytes({0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff})},
      {"example.test:0", nameHeader("example.test", 0)},
      {longest + ":8080", nameHeader(longest, 8080)},
      // A name is never cut at a NUL: it goes whole, never as the address before it.
      {std::string("127.0.0.1\0x.invalid:80", 22),
       nameHeader(std::string("127.0.0.1\0x.invalid", 19), 80)},
      {std::string("[::1\0]:80", 9), nameHeader(std::string("::1\0", 4), 80)},
  };
  for (const Case& c : cases) {
    auto got = encodeTargetAddress(c.target);
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(*got, c.header) << c.target;
  }
}

TEST(TransportTargetAddress, RejectsWhatIsNoHostAndPort) {
  for (std::string target :
       {std::string(256, 'a') + ":80", std::string("example.test"), std::string("example.test:"),
        std::string("example.test:65536"), std::string("example.test:-1"),
        std::string("example.test:https"), std::string("2001:db8::1:80"),
        std::string("[2001:db8::1:80"), std::string(":80")}) {
    auto got = encodeTargetAddress(target);
    ASSERT_FALSE(got) << target;
    EXPECT_EQ(got.error().message, "failed to parse target address");
  }
}

}  // namespace
}  // namespace embrix::transport
