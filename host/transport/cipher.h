// The Shadowsocks AEAD ciphers: the cipher table, the key derivations and one
// direction's sealing/opening state.
//
// Keys: master key = MD5 chain over the password (D1 = MD5(p), Dn = MD5(Dn-1 | p),
// first key-size bytes); each direction's subkey = HKDF-SHA1(master key, that
// direction's salt, "ss-subkey"), key-size bytes. Nonces are 12-byte
// little-endian counters that grow by one after every sealing or opening.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"

namespace embrix::transport {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxKeySize = 32;

struct CipherSpec {
  std::string_view name;
  std::string_view synonym;
  std::size_t keySize;  // also the salt size
  const EVP_CIPHER* (*evp)();
};

inline constexpr std::array<CipherSpec, 4> kCiphers{{
    {"AES-128-GCM", "AEAD_AES_128_GCM", 16, &EVP_aes_128_gcm},
    {"AES-192-GCM", "AEAD_AES_192_GCM", 24, &EVP_aes_192_gcm},
    {"AES-256-GCM", "AEAD_AES_256_GCM", 32, &EVP_aes_256_gcm},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305", 32, &EVP_chacha20_poly1305},
}};

// Looks a name up in either column, ignoring letter case; nullptr when absent.
const CipherSpec* findCipher(std::string_view name);

using Bytes = std::vector<std::uint8_t>;

// Overwrites memory before giving it back, so keys leave no copies behind in
// freed memory, whichever path (end, move, growth) lets them go.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// Key material: master keys and subkeys.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Fails only when OpenSSL cannot run MD5.
Result<SecretBytes> deriveMasterKey(std::string_view password, std::size_t keySize);

Result<SecretBytes> hkdfSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                             std::string_view info, std::size_t length);

// The subkey of one direction: HKDF-SHA1 with info "ss-subkey".
Result<SecretBytes> deriveSubkey(std::span<const std::uint8_t> masterKey,
                                 std::span<const std::uint8_t> salt);

// One direction's AEAD: the contexts are made once and only the nonce changes
// per chunk, so sealing and opening allocate nothing. When it ends, its
// contexts are kept, per thread, for a later one to key again.
//
// ChaCha20-Poly1305 is assembled here from OpenSSL's ChaCha20 and Poly1305
// (RFC 8439, section 2.8) rather than taken as OpenSSL's AEAD: a chunk is two
// messages, and the AEAD spends three ChaCha20 calls on each (one-time key,
// bulk, ragged end) where two suffice, the one-time key sharing the call of a
// short message's keystream and a full chunk's ragged end running in the bulk
// call over the tag's room.
class Aead {
 public:
  static Result<Aead> create(const CipherSpec& cipher, std::span<const std::uint8_t> subkey);

  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  // Encrypts `len` bytes at `data` in place and writes the tag right behind
  // them. On a failure of OpenSSL the message and the tag's room are wiped,
  // so no plaintext can be sent by mistake. The nonce grows either way.
  [[nodiscard]] bool seal(std::uint8_t* data, std::size_t len);
  // Decrypts `len` bytes at `data` in place, checking the tag right behind
  // them; afterwards the tag's bytes are undefined. A message whose tag does
  // not match is wiped: no unverified plaintext stays in the buffer. The
  // nonce grows whether or not the tag matches.
  [[nodiscard]] bool open(std::uint8_t* data, std::size_t len);

  const std::array<std::uint8_t, kNonceSize>& nonce() const { return nonce_; }

 private:
  // ChaCha20 keystream blocks 0 and 1 of a message.
  using ChaChaBlocks = std::array<std::uint8_t, 128>;

  Aead(EVP_CIPHER_CTX* ctx, std::size_t kind) : ctx_(ctx), kind_(static_cast<std::uint8_t>(kind)) {}
  void release();
  void nextNonce();
  bool keyChaCha(const std::uint8_t* data, std::size_t len, ChaChaBlocks& blocks);
  bool cryptLongChaCha(std::uint8_t* data, std::size_t len);
  bool cryptChaCha(std::uint8_t* data, std::size_t len, const ChaChaBlocks& blocks);
  static void wipeChaCha(ChaChaBlocks& blocks, std::size_t len);
  bool polyTag(const std::uint8_t* polyKey, const std::uint8_t* data, std::size_t len,
               std::uint8_t* tag);
  bool sealChaCha(std::uint8_t* data, std::size_t len);
  bool openChaCha(std::uint8_t* data, std::size_t len);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  EVP_MAC_CTX* poly_ = nullptr;  // only for ChaCha20-Poly1305
  std::uint8_t kind_ = 0;        // its index in kCiphers
  bool keyed_ = false;           // fit to be keyed again for another connection
  std::array<std::uint8_t, kNonceSize> nonce_{};
};

// Makes a salt of `size` bytes: `prefix` first, the rest random. A prefix
// that leaves no random byte is an error.
Result<Bytes> makeSalt(std::size_t size, std::span<const std::uint8_t> prefix);

}  // namespace embrix::transport
