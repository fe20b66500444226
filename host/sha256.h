// SHA-256 (FIPS 180-4), for the key fingerprint only. The native host names
// every tunnel by it at each start, and taking it from libcrypto made each
// start load that library (some ninety pages relocated, about 2 ms here) for
// a hash of a hundred bytes; the tunnel's own cryptography stays OpenSSL's.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace embrix {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

}  // namespace embrix
