// A SOCKS5 request as a local client could send it, and the target header
// the tunnel would send to the server for it.
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/socks5/wire.h"
#include "host/transport/target_address.h"

using namespace embrix;
using namespace embrix::socks5;

namespace {

bool sameParse(const RequestParse& a, const RequestParse& b) {
  return a.status == b.status && a.consumed == b.consumed && a.error == b.error &&
         a.reply == b.reply && a.request.command == b.request.command &&
         a.request.destination.fqdn == b.request.destination.fqdn &&
         a.request.destination.ip == b.request.destination.ip &&
         a.request.destination.port == b.request.destination.port;
}

// What the tunnel sends for a CONNECT: a name goes whole, as a name; only
// the text of an address literal may become an address.
void checkTargetHeader(const Destination& d) {
  std::string target = hostPort(d);
  auto header = transport::encodeTargetAddress(target);
  if (!header) {
    FUZZ_CHECK(header.error().message == "failed to parse target address");
    return;
  }
  FUZZ_CHECK(header->size() >= 3);
  if ((*header)[0] == 0x03) {
    FUZZ_CHECK((*header)[1] == header->size() - 4);
    FUZZ_CHECK(std::string(header->begin() + 2, header->end() - 2) == d.fqdn);
  } else if (!d.fqdn.empty()) {
    // Only the plain text of an address literal may become an address.
    FUZZ_CHECK(d.fqdn.find_first_of(std::string_view("[\0", 2)) == std::string::npos);
  }
  std::uint16_t port = static_cast<std::uint16_t>(((*header)[header->size() - 2] << 8) |
                                                  (*header)[header->size() - 1]);
  FUZZ_CHECK(port == d.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  RequestParse r = parseRequest(bytes);
  switch (r.status) {
    case ParseStatus::needMore: {
      FUZZ_CHECK(!requestReadFailure(r, "").empty());
      FUZZ_CHECK(!requestReadFailure(r, "read: connection reset by peer").empty());
      return 0;
    }
    case ParseStatus::failed:
      FUZZ_CHECK(!r.error.empty() && size >= 2);
      return 0;
    case ParseStatus::done:
      break;
  }
  FUZZ_CHECK(r.consumed <= size && r.request.version == 5);
  const Destination& d = r.request.destination;
  FUZZ_CHECK(d.addressType == data[3]);
  if (d.addressType == 3) {
    FUZZ_CHECK(!d.ip && d.fqdn.size() == data[4]);
    FUZZ_CHECK(d.fqdn == std::string(reinterpret_cast<const char*>(data + 5), data[4]));
  } else {
    FUZZ_CHECK(d.ip && d.fqdn.empty());
  }
  // The request alone parses the same; any shorter prefix wants more.
  FUZZ_CHECK(sameParse(parseRequest(bytes.first(r.consumed)), r));
  FUZZ_CHECK(parseRequest(bytes.first(r.consumed - 1)).status == ParseStatus::needMore);
  FUZZ_CHECK(!hostPort(d).empty());
  FUZZ_CHECK(!describeDestination(d).empty());
  checkTargetHeader(d);
  return 0;
}
