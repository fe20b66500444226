/*
 * Turns SOCKS5 byte sequences into structs and back, keeping no state between calls. The greeting
 * and request parsers start again from the first byte each time, so the caller passes everything
 * gathered so far; they answer needMore until the message is complete, then report in consumed how
 * many bytes it took. Requests and UDP datagrams share one address parser, which turns IPv4 into
 * mapped IPv6, and the encoder and text helpers turn that form back into plain IPv4.
 */
#include "host/socks5/wire.h"

#include <algorithm>
#include <charconv>

namespace embrix::socks5 {

namespace {

constexpr std::size_t kPortSize = 2;
constexpr std::size_t kRequestHead = 4;   // VER CMD RSV ATYP
constexpr std::size_t kDatagramHead = 4;  // RSV RSV FRAG ATYP
constexpr std::size_t kMinDatagram = 10;

// Needs at least two bytes. The high byte comes first: 0x01 0xBB gives 256 + 187 = 443.
std::uint16_t readPort(std::span<const std::uint8_t> b) {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Address plus port starting at `at` (which holds the ATYP byte's successor);
// returns the size of address and port, or 0 while bytes are missing.
// `known` is false for an address type outside 1, 3, 4.
struct AddressParse {
  std::size_t size = 0;
  bool known = true;
  Destination destination;
};

// The type is recorded before anything can fail. On success size is at least 3, because the port
// and a name's length byte are counted, so 0 can stand for missing bytes even when a name has
// length zero.
AddressParse parseAddress(std::uint8_t type, std::span<const std::uint8_t> b) {
  AddressParse out;
  out.destination.addressType = type;
  std::size_t addrSize = 0;
  std::size_t skip = 0;
  switch (static_cast<AddressType>(type)) {
    case AddressType::ipv4:
      addrSize = 4;
      break;
    case AddressType::ipv6:
      addrSize = 16;
      break;
    case AddressType::domain:
      // The length byte itself has not arrived, so b[0] must not be read yet.
      if (b.empty()) return out;
      skip = 1;
      addrSize = b[0];
      break;
    default:
      out.known = false;
      return out;
  }
  // Nothing is copied until address and port are both complete. A name of 11 bytes needs 1 + 11 +
  // 2 = 14 bytes here.
  if (b.size() < skip + addrSize + kPortSize) return out;
  auto addr = b.subspan(skip, addrSize);
  if (type == static_cast<std::uint8_t>(AddressType::ipv4)) {
    asio::ip::address_v4::bytes_type v4;
    std::copy(addr.begin(), addr.end(), v4.begin());
    out.destination.ip = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4(v4));
  } else if (type == static_cast<std::uint8_t>(AddressType::ipv6)) {
    asio::ip::address_v6::bytes_type v6;
    std::copy(addr.begin(), addr.end(), v6.begin());
    out.destination.ip = asio::ip::address_v6(v6);
  } else {
    out.destination.fqdn.assign(addr.begin(), addr.end());
  }
  out.destination.port = readPort(b.subspan(skip + addrSize));
  out.size = skip + addrSize + kPortSize;
  return out;
}

}  // namespace

GreetingParse parseGreeting(std::span<const std::uint8_t> bytes) {
  GreetingParse out;
  if (bytes.size() < 2) return out;
  // Widened before adding, so 255 methods give 257 instead of wrapping in a byte.
  const std::size_t total = 2 + std::size_t{bytes[1]};
  if (bytes.size() < total) return out;
  // Done says only that the greeting is complete. A wrong version or a missing no-auth method is
  // left for the caller to see in the fields.
  out.status = ParseStatus::done;
  out.consumed = total;
  out.version = bytes[0];
  auto methods = bytes.subspan(2, bytes[1]);
  out.offersNoAuth = std::find(methods.begin(), methods.end(), kMethodNoAuth) != methods.end();
  return out;
}

RequestParse parseRequest(std::span<const std::uint8_t> bytes) {
  RequestParse out;
  // With one byte the stream has stopped inside the first read, with none before it;
  // requestReadFailure words the two differently.
  if (bytes.size() < 2) {
    out.stageStarted = !bytes.empty();
    return out;
  }
  out.request.version = bytes[0];
  out.request.command = bytes[1];
  // Checked as soon as two bytes are there, since the layout of the rest depends on the version.
  // No reply code is set, unlike for an unknown address type below.
  if (bytes[0] != kVersion) {
    out.status = ParseStatus::failed;
    out.error = "unrecognized SOCKS version[" + std::to_string(bytes[0]) + "]";
    return out;
  }
  if (bytes.size() < kRequestHead) {
    out.stage = RequestStage::reservedAndType;
    // Two bytes belong to the read before, so only a third one means that this read has begun.
    out.stageStarted = bytes.size() > 2;
    return out;
  }
  auto address = parseAddress(bytes[3], bytes.subspan(kRequestHead));
  if (!address.known) {
    out.status = ParseStatus::failed;
    out.error = "unrecognized address type";
    out.reply = ReplyCode::addressTypeNotSupported;
    return out;
  }
  if (address.size == 0) {
    out.stage = RequestStage::address;
    out.stageStarted = bytes.size() > kRequestHead;
    return out;
  }
  out.status = ParseStatus::done;
  // Bytes after the request stay outside this count. An IPv4 request takes 4 + 4 + 2 = 10.
  out.consumed = kRequestHead + address.size;
  out.request.destination = std::move(address.destination);
  return out;
}

std::string requestReadFailure(const RequestParse& parse, std::string_view cause) {
  std::string out;
  switch (parse.stage) {
    case RequestStage::versionAndCommand:
      out = "failed to get request version and command, ";
      break;
    case RequestStage::reservedAndType:
      out = "failed to get request RSV and address type, ";
      break;
    case RequestStage::address:
      out = "failed to get request, ";
      break;
  }
  // A stream error's own text wins. Without one, an end between two reads is "EOF" and an end
  // inside a read is "unexpected EOF".
  if (!cause.empty()) return out.append(cause);
  return out.append(parse.stageStarted ? "unexpected EOF" : "EOF");
}

std::vector<std::uint8_t> encodeReply(ReplyCode code, const asio::ip::address& address,
                                      std::uint16_t port) {
  std::vector<std::uint8_t> out{kVersion, static_cast<std::uint8_t>(code), 0};
  // Mapping first lets one test cover both plain IPv4 and IPv4-mapped input; the conversion back
  // to IPv4 throws for any other address, so it stays behind that test.
  const auto mapped = toMapped(address);
  if (mapped.is_v4_mapped()) {
    out.push_back(static_cast<std::uint8_t>(AddressType::ipv4));
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, mapped).to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(static_cast<std::uint8_t>(AddressType::ipv6));
    auto b = mapped.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  // High byte first: port 1080 is 0x0438 and goes out as 0x04 0x38.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

std::vector<std::uint8_t> encodeReply(ReplyCode code) {
  return encodeReply(code, asio::ip::address_v4::any(), 0);
}

ReplyCode replyCodeForDialError(const Error& error) {
  // The words of a message may come from a host name ("lookup
  // refused.example"): they decide only for an error that has no code.
  if (!error.code || error.code == ErrorCode::other) return replyCodeForDialError(error.message);
  if (error.code == std::errc::connection_refused) return ReplyCode::connectionRefused;
  if (error.code == std::errc::network_unreachable) return ReplyCode::networkUnreachable;
  // Every other code, a timeout for example, ends up here.
  return ReplyCode::hostUnreachable;
}

// The search is case-sensitive and the first match wins, so a text holding both phrases counts as
// refused.
ReplyCode replyCodeForDialError(std::string_view message) {
  if (message.find("refused") != std::string_view::npos) return ReplyCode::connectionRefused;
  if (message.find("network is unreachable") != std::string_view::npos)
    return ReplyCode::networkUnreachable;
  return ReplyCode::hostUnreachable;
}

asio::ip::address_v6 toMapped(const asio::ip::address& a) {
  // to_v6 throws on an address that holds IPv4, so that case is converted here first.
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  return a.to_v6();
}

asio::ip::address unmapped(const asio::ip::address_v6& a) {
  if (a.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a);
  return a;
}

std::string addressText(const asio::ip::address_v6& ip) {
  if (!ip.is_v4_mapped()) return ip.to_string();
  // Every CONNECT to an address comes here, and the library's text form of a
  // v4 address goes through printf.
  const auto bytes = ip.to_bytes();
  char text[16];
  char* end = text;
  // A mapped address keeps its IPv4 part in the last four of its 16 bytes.
  for (std::size_t i = 12; i < 16; ++i) {
    if (i > 12) *end++ = '.';
    end = std::to_chars(end, text + sizeof text, bytes[i]).ptr;
  }
  return std::string(text, end);
}

std::string hostPort(const Destination& d) {
  // A name takes precedence over an address. With neither, as after a zero-length name, the host
  // part is empty.
  if (!d.fqdn.empty()) return joinHostPort(d.fqdn, d.port);
  if (d.ip) return joinHostPort(addressText(*d.ip), d.port);
  return joinHostPort("", d.port);
}

std::string describeDestination(const Destination& d) {
  std::string out = "{";
  out.append(d.fqdn).append(" ");
  out.append(d.ip ? addressText(*d.ip) : "<nil>").append(" ");
  out.append(std::to_string(d.port)).append(" ");
  return out.append(std::to_string(d.addressType)).append("}");
}

DatagramParse parseDatagram(std::span<const std::uint8_t> bytes) {
  DatagramParse out;
  // Ten bytes is the full IPv4 header: 4 fixed, 4 of address, 2 of port.
  if (bytes.size() < kMinDatagram) return out;
  const std::uint8_t type = bytes[3];
  auto address = parseAddress(type, bytes.subspan(kDatagramHead));
  // A datagram arrives whole, so missing address bytes make it invalid here, where a request would
  // wait for more.
  if (!address.known || address.size == 0) return out;
  out.headerSize = kDatagramHead + address.size;
  // Only an IPv4 datagram may carry no payload at all.
  const bool emptyAllowed = type == static_cast<std::uint8_t>(AddressType::ipv4);
  // An IPv4 datagram of exactly 10 bytes passes. IPv6 has a header of 4 + 16 + 2 = 22 bytes and
  // needs at least 23.
  if (bytes.size() < out.headerSize + (emptyAllowed ? 0 : 1)) return out;
  out.ok = true;
  // Handed on without being judged; ok can be true for a nonzero fragment number.
  out.fragment = bytes[2];
  out.destination = std::move(address.destination);
  return out;
}

}  // namespace embrix::socks5
