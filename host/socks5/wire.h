// SOCKS5 (RFC 1928) messages as bytes, with no I/O, so every rule is testable
// without sockets and no read is ever taken to be one whole message.
//
//   greeting   VER NMETHODS METHODS[NMETHODS]
//   choice     VER METHOD
//   request    VER CMD RSV ATYP DST.ADDR DST.PORT
//   reply      VER REP RSV ATYP BND.ADDR BND.PORT
//   datagram   RSV RSV FRAG ATYP DST.ADDR DST.PORT DATA
//
// ATYP 1: 4 address bytes; 3: a length byte and that many name bytes;
// 4: 16 address bytes. Ports are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "host/error.h"
#include "host/host_port.h"

namespace embrix::socks5 {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNoAuth = 0x00;
constexpr std::uint8_t kMethodNoAcceptable = 0xFF;

enum class Command : std::uint8_t { connect = 1, bind = 2, udpAssociate = 3 };

enum class AddressType : std::uint8_t { ipv4 = 1, domain = 3, ipv6 = 4 };

enum class ReplyCode : std::uint8_t {
  succeeded = 0,
  generalFailure = 1,
  networkUnreachable = 3,
  hostUnreachable = 4,
  connectionRefused = 5,
  commandNotSupported = 7,
  addressTypeNotSupported = 8,
};

enum class ParseStatus { needMore, done, failed };

// Where a request or greeting destination points. An IPv4 address is kept in
// its IPv4-mapped 16-byte form so that both families compare alike.
struct Destination {
  std::string fqdn;
  std::optional<asio::ip::address_v6> ip;
  std::uint16_t port = 0;
  std::uint8_t addressType = 0;
};

struct Request {
  std::uint8_t version = 0;
  std::uint8_t command = 0;
  Destination destination;
  asio::ip::tcp::endpoint localAddress;   // this side's; read for UDP ASSOCIATE only
  asio::ip::tcp::endpoint remoteAddress;  // the client's
};

struct GreetingParse {
  ParseStatus status = ParseStatus::needMore;
  std::size_t consumed = 0;
  std::uint8_t version = 0;
  bool offersNoAuth = false;
};

// The greeting is complete once NMETHODS methods have arrived; its version is
// judged by the caller only then.
GreetingParse parseGreeting(std::span<const std::uint8_t> bytes);

// The three reads a request is made of; a stream that ends inside one of them
// is reported with that read's wording.
enum class RequestStage { versionAndCommand, reservedAndType, address };

struct RequestParse {
  ParseStatus status = ParseStatus::needMore;
  std::size_t consumed = 0;
  Request request;
  std::string error;               // failed: the specific cause
  std::optional<ReplyCode> reply;  // failed: the reply owed to the client, if any
  RequestStage stage = RequestStage::versionAndCommand;  // needMore: the read left open
  bool stageStarted = false;  // needMore: some bytes of that read have arrived
};

RequestParse parseRequest(std::span<const std::uint8_t> bytes);

// The text for a request whose stream failed while `parse` wanted more;
// `cause` is the stream's error text, or empty for a clean end of stream.
std::string requestReadFailure(const RequestParse& parse, std::string_view cause);

// Reply with the bound address; IPv4 and IPv4-mapped addresses go as type 1.
std::vector<std::uint8_t> encodeReply(ReplyCode code, const asio::ip::address& address,
                                      std::uint16_t port);
// Failure replies carry 0.0.0.0:0.
std::vector<std::uint8_t> encodeReply(ReplyCode code);

// The one place dial errors become reply codes. A refused connect and an
// unreachable network are told by their platform code; an error that has
// none (a dial function may give text alone) by the platform's words in its
// text, "refused" before "network is unreachable". Both readings agree on
// every error a connect gives.
ReplyCode replyCodeForDialError(const Error& error);
ReplyCode replyCodeForDialError(std::string_view message);

// "host:port": the name when there is one, else the address (dotted for
// IPv4-mapped), in brackets when it holds ':' or begins with '['.
std::string hostPort(const Destination& d);
// "{fqdn ip port type}", with "<nil>" for a missing address.
std::string describeDestination(const Destination& d);
// The text form of an address, IPv4-mapped ones as dotted decimal.
std::string addressText(const asio::ip::address_v6& ip);
asio::ip::address_v6 toMapped(const asio::ip::address& a);
asio::ip::address unmapped(const asio::ip::address_v6& a);

struct DatagramParse {
  bool ok = false;
  std::size_t headerSize = 0;
  std::uint8_t fragment = 0;
  Destination destination;
};

// Parses a UDP relay datagram; ok is false for any datagram the relay drops.
DatagramParse parseDatagram(std::span<const std::uint8_t> bytes);

}  // namespace embrix::socks5
