/*
 * Hashes the decoded key bytes and spells the front of the digest in letters.
 */
#include "support/extension_id.h"

#include <openssl/evp.h>

#include "host/base64.h"

namespace embrix::test {

std::string extensionIdFromKey(const std::string& keyBase64) {
  auto der = decodeBase64(keyBase64, Base64Alphabet::standard, Base64Padding::required);
  if (!der) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der->data(), der->size(), digest, &length, EVP_sha256(), nullptr);
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // The high half of a byte comes first: 0x3f gives 'd' and then 'p'.
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0xf));
  }
  return id;
}

}  // namespace embrix::test
