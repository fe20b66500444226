// A datagram a local client sends to a UDP association.
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/socks5/wire.h"

using namespace embrix::socks5;

// Parses the input as one datagram and, if the parser accepts it, checks the reported header size
// and fields against the raw bytes; rejected input passes unchecked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  DatagramParse p = parseDatagram(bytes);
  if (!p.ok) return 0;
  FUZZ_CHECK(size >= 10 && p.headerSize <= size && p.headerSize >= 10 - 3);
  FUZZ_CHECK(p.fragment == data[2] && p.destination.addressType == data[3]);
  // Cannot wrap below zero: headerSize <= size was checked above.
  const std::size_t payload = size - p.headerSize;
  switch (p.destination.addressType) {
    case 1:
      FUZZ_CHECK(p.headerSize == 10 && p.destination.ip);
      break;
    case 3:
      // Four fixed bytes, a length byte, the name and a two-byte port: an 11-byte name gives 18.
      FUZZ_CHECK(p.headerSize == 7 + std::size_t{data[4]} && payload >= 1);
      FUZZ_CHECK(p.destination.fqdn ==
                 std::string(reinterpret_cast<const char*>(data + 5), data[4]));
      break;
    case 4:
      FUZZ_CHECK(p.headerSize == 22 && payload >= 1 && p.destination.ip);
      break;
    default:
      FUZZ_CHECK(false);
  }
  FUZZ_CHECK(!describeDestination(p.destination).empty());
  return 0;
}
