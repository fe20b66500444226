/*
 * Feeds hand-written byte strings to the SOCKS5 parsers and compares encoded replies byte by byte,
 * with no socket involved. The order follows a connection: greeting, request, reply, then the UDP
 * datagram header. The stream parsers take whatever has arrived so far and answer needMore, done
 * or failed, with a count of the bytes used once they are done. A datagram arrives whole, so its
 * parser has just a yes or no. The remaining tests cover the texts made from errors and
 * destinations, and the choice of a reply code for a failed dial.
 */
#include "host/socks5/wire.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <string>
#include <vector>

namespace embrix::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that characters, numbers and values above 127 can be mixed in one list; each is
// cut to its low 8 bits.
Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The first argument is a copy, so a table row's bytes stay unchanged when more are put behind
// them.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A greeting is the version, a method count and that many methods, so it is complete at 2 + count
// bytes: {5, 3, 2, 1, 0} uses 5 and {5, 0} uses 2. Until then nothing is consumed, and the caller
// must parse again from the start with more bytes.
TEST(Socks5Greeting, CompleteOnlyWithAllMethods) {
  struct Case {
    const char* name;
    Bytes bytes;
    ParseStatus status;
    std::size_t consumed;
    // True when method 0 is anywhere in the list, not just first.
    bool noAuth;
  };
  const Case cases[] = {
      {"empty", {}, ParseStatus::needMore, 0, false},
      {"head only", bytesOf({5}), ParseStatus::needMore, 0, false},
      {"methods missing", bytesOf({5, 2, 0}), ParseStatus::needMore, 0, false},
      {"no auth offered", bytesOf({5, 1, 0}), ParseStatus::done, 3, true},
      {"no auth among others", bytesOf({5, 3, 2, 1, 0}), ParseStatus::done, 5, true},
      {"only user/password", bytesOf({5, 1, 2}), ParseStatus::done, 3, false},
      {"zero methods", bytesOf({5, 0}), ParseStatus::done, 2, false},
      {"request follows", bytesOf({5, 1, 0, 5, 1, 0}), ParseStatus::done, 3, true},
      // An HTTP request: 'E' (69) is read as the method count.
      {"http waits for 69 methods", Bytes{'G', 'E', 'T', ' ', '/'}, ParseStatus::needMore, 0,
       false},
  };
  for (const auto& c : cases) {
    auto g = parseGreeting(c.bytes);
    EXPECT_EQ(g.status, c.status) << c.name;
    EXPECT_EQ(g.consumed, c.consumed) << c.name;
    EXPECT_EQ(g.offersNoAuth, c.noAuth) << c.name;
  }
  // The version is reported, not judged: that is the caller's call.
  EXPECT_EQ(parseGreeting(bytesOf({4, 1, 0})).version, 4);
}

// A request is version, command, a reserved byte, address type, address and port. The port is
// big-endian: 0x1F, 0x90 is 8080. A domain carries its own length byte, which may be 0, while the
// IP types have fixed sizes of 4 and 16 bytes.
TEST(Socks5Request, ParsesEachAddressType) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string host;  // hostPort of the destination
    std::uint8_t type;
    // A domain leaves the ip unset even when its text looks like an address, as the bracketed row
    // shows.
    bool hasIp;
  };
  const Case cases[] = {
      {"ipv4", bytesOf({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}), "127.0.0.1:8080", 1, true},
      {"domain",
       concat(bytesOf({5, 1, 0, 3, 9}), Bytes{'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80}),
       "localhost:80", 3, false},
      {"empty domain", bytesOf({5, 1, 0, 3, 0, 0x01, 0xBB}), ":443", 3, false},
      // Wrapped, so the brackets are not taken off and the name stays whole.
      {"bracketed domain",
       concat(bytesOf({5, 1, 0, 3, 11}),
              Bytes{'[', '1', '2', '7', '.', '0', '.', '0', '.', '1', ']', 0, 80}),
       "[[127.0.0.1]]:80", 3, false},
      {"ipv6", bytesOf({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}),
       "[::1]:22", 4, true},
      {"ipv4-mapped ipv6 prints dotted",
       bytesOf({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3, 0, 53}),
       "10.1.2.3:53", 4, true},
  };
  for (const auto& c : cases) {
    // Two bytes behind the request act as data the client sent early. The IPv4 row must report 10
    // consumed out of 12, so that the caller can pass the other 2 on.
    auto withExtra = concat(c.bytes, bytesOf({'x', 'y'}));
    auto r = parseRequest(withExtra);
    ASSERT_EQ(r.status, ParseStatus::done) << c.name;
    EXPECT_EQ(r.consumed, c.bytes.size()) << c.name << ": early bytes behind it stay unread";
    EXPECT_EQ(hostPort(r.request.destination), c.host) << c.name;
    EXPECT_EQ(r.request.destination.addressType, c.type) << c.name;
    EXPECT_EQ(r.request.destination.ip.has_value(), c.hasIp) << c.name;
    // Every shorter prefix asks for more instead of guessing.
    for (std::size_t n = 0; n < c.bytes.size(); ++n)
      EXPECT_EQ(parseRequest(std::span(c.bytes).first(n)).status, ParseStatus::needMore)
          << c.name << " prefix " << n;
  }
}

TEST(Socks5Request, IPv4IsHeldMapped) {
  auto r = parseRequest(bytesOf({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}));
  // Ends the test when ip is unset, since the next line dereferences it.
  ASSERT_TRUE(r.request.destination.ip);
  EXPECT_TRUE(r.request.destination.ip->is_v4_mapped());
}

// A bad byte fails the parse as soon as it is seen, without waiting for the rest: two bytes are
// enough for a wrong version and four for an unknown address type.
TEST(Socks5Request, Failures) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
    // Unset when the failure has no reply code, as with a wrong version.
    std::optional<ReplyCode> reply;
  };
  const Case cases[] = {
      {"version 4", bytesOf({4, 1}), "unrecognized SOCKS version[4]", std::nullopt},
      {"address type 5", bytesOf({5, 1, 0, 5}), "unrecognized address type",
       ReplyCode::addressTypeNotSupported},
      {"address type 0", bytesOf({5, 1, 0, 0, 1, 2}), "unrecognized address type",
       ReplyCode::addressTypeNotSupported},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.bytes);
    EXPECT_EQ(r.status, ParseStatus::failed) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.reply, c.reply) << c.name;
  }
  // The command is parsed, not filtered: a valid request with command 9 is done.
  EXPECT_EQ(parseRequest(bytesOf({5, 9, 0, 1, 1, 2, 3, 4, 0, 1})).status, ParseStatus::done);
}

// The texts treat a request as three reads: version and command, reserved byte and type, then the
// rest. Input that ends exactly between two reads gives "EOF", and input that ends inside one
// gives "unexpected EOF". So {5, 1} stops before the second read, and {5, 1, 0} in the middle of
// it.
TEST(Socks5Request, TruncationNamesTheReadThatFailed) {
  struct Case {
    Bytes bytes;
    std::string eofText;
  };
  const Case cases[] = {
      {{}, "failed to get request version and command, EOF"},
      {bytesOf({5}), "failed to get request version and command, unexpected EOF"},
      {bytesOf({5, 1}), "failed to get request RSV and address type, EOF"},
      {bytesOf({5, 1, 0}), "failed to get request RSV and address type, unexpected EOF"},
      {bytesOf({5, 1, 0, 1}), "failed to get request, EOF"},
      {bytesOf({5, 1, 0, 1, 127, 0}), "failed to get request, unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.bytes);
    ASSERT_EQ(r.status, ParseStatus::needMore);
    EXPECT_EQ(requestReadFailure(r, ""), c.eofText);
  }
  // A non-empty second argument is a real read error and takes the place of the EOF wording; the
  // part naming the read stays.
  EXPECT_EQ(requestReadFailure(parseRequest(bytesOf({5, 1, 0, 3})), "read tcp x: reset"),
            "failed to get request, read tcp x: reset");
}

TEST(Socks5Reply, BoundAddressEncoding) {
  EXPECT_EQ(encodeReply(ReplyCode::hostUnreachable), bytesOf({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encodeReply(ReplyCode::succeeded, asio::ip::make_address("127.0.0.1"), 0x1234),
            bytesOf({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
  // A mapped address goes out as type 1 with 4 bytes, not as type 4 with 16.
  EXPECT_EQ(encodeReply(ReplyCode::succeeded, asio::ip::make_address("::ffff:10.0.0.2"), 1),
            bytesOf({5, 0, 0, 1, 10, 0, 0, 2, 0, 1}));
  EXPECT_EQ(encodeReply(ReplyCode::succeeded, asio::ip::make_address("::1"), 80),
            bytesOf({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}));
}

// With text alone the words decide: "refused" is looked for before "network is unreachable", and a
// message with neither, the empty one included, gives hostUnreachable.
TEST(Socks5Reply, DialErrorsMapToCodes) {
  struct Case {
    const char* message;
    ReplyCode code;
  };
  const Case cases[] = {
      {"dial tcp 127.0.0.1:9: connect: connection refused", ReplyCode::connectionRefused},
      {"refused", ReplyCode::connectionRefused},
      {"dial tcp 10.0.0.1:1: connect: network is unreachable", ReplyCode::networkUnreachable},
      // "refused" wins when both words appear.
      {"network is unreachable, then refused", ReplyCode::connectionRefused},
      {"dial tcp: lookup nowhere: no such host", ReplyCode::hostUnreachable},
      {"failed to parse target address", ReplyCode::hostUnreachable},
      {"", ReplyCode::hostUnreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(replyCodeForDialError(c.message), c.code) << c.message;
}

// Errors as a connect gives them carry the platform's code, and the code
// decides: for these the reply is also the one their text alone gives. A
// host name's words never decide for an error that has a code.
TEST(Socks5Reply, DialErrorCodesDecideAndAgreeWithPlatformText) {
  // Holds none of the deciding words itself, so any match in the full message comes from the
  // platform's text.
  const std::string connect = "dial tcp 10.0.0.1:1: connect";
  struct Case {
    Error error;
    ReplyCode code;
    // False for the lookup of refused.example: its code gives hostUnreachable, but the name in its
    // text would give connectionRefused.
    bool wordsAgree = true;  // the text alone gives the same reply
  };
  const Case cases[] = {
      {systemError(connect, "", ECONNREFUSED), ReplyCode::connectionRefused},
      {systemError(connect, "", make_error_code(asio::error::connection_refused)),
       ReplyCode::connectionRefused},
      {systemError(connect, "", ENETUNREACH), ReplyCode::networkUnreachable},
      {systemError(connect, "", make_error_code(asio::error::network_unreachable)),
       ReplyCode::networkUnreachable},
      {systemError(connect, "", EHOSTUNREACH), ReplyCode::hostUnreachable},
      {systemError(connect, "", ETIMEDOUT), ReplyCode::hostUnreachable},
      {systemError(connect, "", ECONNRESET), ReplyCode::hostUnreachable},
      {Error{"dial tcp 10.0.0.1:1: i/o timeout", ErrorCode::cancelled}, ReplyCode::hostUnreachable},
      // A failed lookup is no refusal, whatever the name it looked up says.
      {systemError("dial tcp: lookup refused.example", "",
                   make_error_code(asio::error::host_not_found)),
       ReplyCode::hostUnreachable, false},
      {systemError("dial tcp: lookup nowhere", "", make_error_code(asio::error::host_not_found)),
       ReplyCode::hostUnreachable},
      // Text alone, as a dial function may give it: the words decide.
      {Error{"refused"}, ReplyCode::connectionRefused},
      {Error{"network is unreachable"}, ReplyCode::networkUnreachable},
      {Error{"failed to parse target address"}, ReplyCode::hostUnreachable},
      {wrap("outer", systemError(connect, "", ECONNREFUSED)), ReplyCode::connectionRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replyCodeForDialError(c.error), c.code) << c.error.message;
    if (c.wordsAgree) {
      // Passing the message drops the code, so the same error is now judged by its words.
      EXPECT_EQ(replyCodeForDialError(c.error.message), c.code) << c.error.message;
    }
  }
}

// hostPort puts brackets around IPv6. describeDestination prints name, ip, port and type with
// single spaces, so an empty name leaves a space after the brace and an unset ip prints as <nil>.
TEST(Socks5Destination, Texts) {
  Destination name{"example.com", std::nullopt, 53, 3};
  Destination v4{"", toMapped(asio::ip::make_address("1.2.3.4")), 53, 1};
  Destination v6{"", asio::ip::make_address_v6("2001:db8::1"), 443, 4};
  EXPECT_EQ(hostPort(name), "example.com:53");
  EXPECT_EQ(hostPort(v6), "[2001:db8::1]:443");
  EXPECT_EQ(describeDestination(name), "{example.com <nil> 53 3}");
  EXPECT_EQ(describeDestination(v4), "{ 1.2.3.4 53 1}");
  // v4 text is built by hand: every octet width, both extremes.
  for (const char* text : {"0.0.0.0", "255.255.255.255", "10.200.0.9", "192.168.100.1"}) {
    Destination d{"", toMapped(asio::ip::make_address(text)), 80, 1};
    EXPECT_EQ(hostPort(d), std::string(text) + ":80");
  }
}

// The header is two reserved bytes, the fragment, the type, the address and the port: 10 bytes for
// IPv4, 22 for IPv6 and 7 plus the name for a domain, so "hi" gives 9. Anything under 10 bytes in
// total is refused, even a 9-byte datagram whose one-letter domain and payload would fit. A bare
// header passes for IPv4 but not for the other two types.
TEST(Socks5Datagram, HeaderRules) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::size_t header;
  };
  const Case cases[] = {
      {"ipv4 with payload", bytesOf({0, 0, 0, 1, 127, 0, 0, 1, 0, 7, 'x'}), true, 10},
      {"ipv4 empty payload allowed", bytesOf({0, 0, 0, 1, 127, 0, 0, 1, 0, 7}), true, 10},
      {"shorter than 10", bytesOf({0, 0, 0, 3, 1, 'a', 0, 7, 'x'}), false, 0},
      {"domain with payload", bytesOf({0, 0, 0, 3, 2, 'h', 'i', 0, 7, 'x'}), true, 9},
      {"domain without payload", bytesOf({0, 0, 0, 3, 3, 'a', 'b', 'c', 0, 7}), false, 0},
      {"domain longer than datagram", bytesOf({0, 0, 0, 3, 200, 'a', 'b', 'c', 0, 7}), false, 0},
      {"ipv6 without payload",
       bytesOf({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7}), false, 0},
      {"ipv6 with payload",
       bytesOf({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7, 'x'}), true, 22},
      {"unknown type", bytesOf({0, 0, 0, 2, 127, 0, 0, 1, 0, 7, 'x'}), false, 0},
  };
  for (const auto& c : cases) {
    auto d = parseDatagram(c.bytes);
    EXPECT_EQ(d.ok, c.ok) << c.name;
    // The size is compared for accepted datagrams alone; the 0 in refused rows is not checked.
    if (c.ok) {
      EXPECT_EQ(d.headerSize, c.header) << c.name;
    }
  }
  EXPECT_EQ(parseDatagram(bytesOf({0, 0, 7, 1, 127, 0, 0, 1, 0, 7})).fragment, 7)
      << "the fragment number is kept, not judged";
}

}  // namespace
}  // namespace embrix::socks5
