// The IDs a browser gives an extension, worked out by the test itself.
#pragma once

#include <string>

namespace embrix::test {

// Chromium names an unpacked extension after the "key" in its manifest: the
// first 128 bits of SHA-256 of the DER public key, one letter a-p per hex
// digit. Empty when the key is no Base64.
std::string extensionIdFromKey(const std::string& keyBase64);

}  // namespace embrix::test
