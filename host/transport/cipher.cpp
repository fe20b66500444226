#include "host/transport/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

namespace embrix::transport {

namespace {

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha1Block = 64;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

EVP_MAC* poly1305() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_POLY1305, nullptr);
  return mac;
}

const EVP_MD* sha1() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

// HMAC-SHA-1 (RFC 2104) spelled out over one reused digest context. Every
// new connection derives two keys, and OpenSSL's HMAC object takes each
// hash through several more layers (its own contexts, copies of them and an
// engine lookup), which made the derivations the largest single share of a
// connection's instruction-cache misses. The pads hold key material and are
// wiped with the object.
class HmacSha1 {
 public:
  explicit HmacSha1(EVP_MD_CTX* md) : md_(md) {}
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;
  ~HmacSha1() {
    OPENSSL_cleanse(inner_.data(), inner_.size());
    OPENSSL_cleanse(outer_.data(), outer_.size());
  }

  bool setKey(std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, kSha1Size> hashed;
    if (key.size() > kSha1Block) {  // a long key is replaced by its hash
      if (!hash({}, {key}, hashed.data())) return false;
      key = hashed;
    }
    inner_.fill(0x36);
    outer_.fill(0x5c);
    for (std::size_t i = 0; i < key.size(); ++i) {
      inner_[i] ^= key[i];
      outer_[i] ^= key[i];
    }
    OPENSSL_cleanse(hashed.data(), hashed.size());
    return true;
  }

  bool mac(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
    std::array<std::uint8_t, kSha1Size> innerHash;
    const bool ok = hash(inner_, parts, innerHash.data()) && hash(outer_, {innerHash}, out);
    OPENSSL_cleanse(innerHash.data(), innerHash.size());
    return ok;
  }

 private:
  bool hash(std::span<const std::uint8_t> pad,
            std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
    unsigned int size = 0;
    if (EVP_DigestInit_ex2(md_, sha1(), nullptr) != 1) return false;
    if (!pad.empty() && EVP_DigestUpdate(md_, pad.data(), pad.size()) != 1) return false;
    for (std::span<const std::uint8_t> part : parts)
      if (!part.empty() && EVP_DigestUpdate(md_, part.data(), part.size()) != 1) return false;
    return EVP_DigestFinal_ex(md_, out, &size) == 1 && size == kSha1Size;
  }

  EVP_MD_CTX* md_;
  std::array<std::uint8_t, kSha1Block> inner_;
  std::array<std::uint8_t, kSha1Block> outer_;
};

// The table's ciphers and ChaCha20, fetched once: keying a context with one
// of OpenSSL's built-in cipher objects looks its implementation up by name
// at every key, twice per connection.
const EVP_CIPHER* fetched(const char* name) {
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

const EVP_CIPHER* implementationOf(const CipherSpec& cipher) {
  static const std::array<const EVP_CIPHER*, kCiphers.size()> all = [] {
    std::array<const EVP_CIPHER*, kCiphers.size()> out{};
    for (std::size_t i = 0; i < kCiphers.size(); ++i)
      out[i] = kCiphers[i].evp == &EVP_chacha20_poly1305 ? fetched("ChaCha20")
                                                         : fetched(kCiphers[i].name.data());
    return out;
  }();
  return all[static_cast<std::size_t>(&cipher - kCiphers.data())];
}

// Contexts of connections that ended, kept for the next ones to key again:
// making a context and binding it to its implementation cost each direction
// of a new connection more than keying it does, and most of the
// instruction-cache misses of its key setup. A kept context still holds the
// schedule of the subkey it had; that reveals no more than the master key
// beside it, from which every subkey follows given the salt on the wire.
// Kept per thread, so taking and keeping needs no lock.
class KeptContexts {
 public:
  KeptContexts() = default;
  KeptContexts(const KeptContexts&) = delete;
  KeptContexts& operator=(const KeptContexts&) = delete;
  ~KeptContexts() {
    for (auto& contexts : ciphers_)
      for (EVP_CIPHER_CTX* ctx : contexts) EVP_CIPHER_CTX_free(ctx);
    for (EVP_MAC_CTX* mac : macs_) EVP_MAC_CTX_free(mac);
  }

  EVP_CIPHER_CTX* takeCipher(std::size_t kind) { return take(ciphers_[kind]); }
  EVP_MAC_CTX* takeMac() { return take(macs_); }
  // Gives back ownership; beyond the bound the context is freed.
  void keep(std::size_t kind, EVP_CIPHER_CTX* ctx) {
    if (ctx != nullptr && !put(ciphers_[kind], ctx)) EVP_CIPHER_CTX_free(ctx);
  }
  void keep(EVP_MAC_CTX* mac) {
    if (mac != nullptr && !put(macs_, mac)) EVP_MAC_CTX_free(mac);
  }

 private:
  // Enough for a page load's burst of connections ending at once.
  static constexpr std::size_t kBound = 64;

  template <class T>
  static T* take(std::vector<T*>& list) {
    if (list.empty()) return nullptr;
    T* out = list.back();
    list.pop_back();
    return out;
  }
  template <class T>
  static bool put(std::vector<T*>& list, T* item) {
    if (list.size() >= kBound) return false;
    list.push_back(item);
    return true;
  }

  std::array<std::vector<EVP_CIPHER_CTX*>, kCiphers.size()> ciphers_;
  std::vector<EVP_MAC_CTX*> macs_;
};

KeptContexts& keptContexts() {
  thread_local KeptContexts kept;
  return kept;
}

EVP_MAC_CTX* keptOrNewPoly1305() {
  if (EVP_MAC_CTX* kept = keptContexts().takeMac()) return kept;
  return poly1305() == nullptr ? nullptr : EVP_MAC_CTX_new(poly1305());
}

}  // namespace

const CipherSpec* findCipher(std::string_view name) {
  for (const CipherSpec& c : kCiphers)
    if (equalsIgnoringCase(name, c.name) || equalsIgnoringCase(name, c.synonym)) return &c;
  return nullptr;
}

Result<SecretBytes> deriveMasterKey(std::string_view password, std::size_t keySize) {
  SecretBytes key;
  key.reserve(keySize + EVP_MAX_MD_SIZE);  // no reallocation leaves a copy behind
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = md != nullptr;
  while (ok && key.size() < keySize) {
    ok = EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) == 1 &&
         (key.empty() || EVP_DigestUpdate(md.get(), digest, digestSize) == 1) &&
         EVP_DigestUpdate(md.get(), password.data(), password.size()) == 1 &&
         EVP_DigestFinal_ex(md.get(), digest, &digestSize) == 1;
    if (ok) key.insert(key.end(), digest, digest + digestSize);
  }
  OPENSSL_cleanse(digest, sizeof digest);
  if (!ok) return makeError("md5: digest failed");
  key.resize(keySize);
  return key;
}

// RFC 5869: PRK = HMAC(salt, key), then T(i) = HMAC(PRK, T(i-1) | info | i).
Result<SecretBytes> hkdfSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                             std::string_view info, std::size_t length) {
  if (sha1() == nullptr) return makeError("hkdf: not available");
  if (length == 0 || length > 255 * kSha1Size) return makeError("hkdf: derivation failed");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (md == nullptr) return makeError("hkdf: out of memory");
  HmacSha1 hmac(md.get());
  // An absent salt is the RFC's salt of zeros.
  const std::array<std::uint8_t, kSha1Size> zeros{};
  std::array<std::uint8_t, kSha1Size> prk;
  std::array<std::uint8_t, kSha1Size> block;
  const std::span<const std::uint8_t> infoBytes(reinterpret_cast<const std::uint8_t*>(info.data()),
                                                info.size());
  SecretBytes out;
  out.reserve(length + kSha1Size);  // no reallocation leaves a copy behind
  bool ok =
      hmac.setKey(salt.empty() ? zeros : salt) && hmac.mac({key}, prk.data()) && hmac.setKey(prk);
  for (std::uint8_t i = 1; ok && out.size() < length; ++i) {
    const std::span<const std::uint8_t> previous(block.data(), i == 1 ? 0 : kSha1Size);
    ok = hmac.mac({previous, infoBytes, {&i, 1}}, block.data());
    if (ok) out.insert(out.end(), block.begin(), block.end());
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(block.data(), block.size());
  if (!ok) return makeError("hkdf: derivation failed");
  out.resize(length);
  return out;
}

Result<SecretBytes> deriveSubkey(std::span<const std::uint8_t> masterKey,
                                 std::span<const std::uint8_t> salt) {
  return hkdfSha1(masterKey, salt, "ss-subkey", masterKey.size());
}

Result<Aead> Aead::create(const CipherSpec& cipher, std::span<const std::uint8_t> subkey) {
  if (subkey.size() != cipher.keySize) return makeError("crypto/aead: invalid key size");
  const std::size_t kind = static_cast<std::size_t>(&cipher - kCiphers.data());
  const bool chacha = cipher.evp == &EVP_chacha20_poly1305;
  // A kept context is bound to its implementation, and for AES-GCM has its
  // nonce length set, so only the key changes.
  if (EVP_CIPHER_CTX* kept = keptContexts().takeCipher(kind)) {
    Aead aead(kept, kind);
    if (chacha && (aead.poly_ = keptOrNewPoly1305()) == nullptr)
      return makeError("crypto/aead: out of memory");
    const bool keyed =
        chacha ? EVP_EncryptInit_ex2(kept, nullptr, subkey.data(), nullptr, nullptr) == 1
               : EVP_CipherInit_ex(kept, nullptr, nullptr, subkey.data(), nullptr, -1) == 1;
    if (!keyed) return makeError("crypto/aead: cannot key the cipher");
    aead.keyed_ = true;
    return aead;
  }
  const EVP_CIPHER* implementation = implementationOf(cipher);
  if (implementation == nullptr) return makeError("crypto/aead: cannot key the cipher");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return makeError("crypto/aead: out of memory");
  Aead aead(ctx, kind);
  if (chacha) {
    if ((aead.poly_ = keptOrNewPoly1305()) == nullptr ||
        EVP_EncryptInit_ex2(ctx, implementation, subkey.data(), nullptr, nullptr) != 1)
      return makeError("crypto/aead: cannot key the cipher");
    aead.keyed_ = true;
    return aead;
  }
  // The nonce length is set before the key so that later inits change only the nonce.
  if (EVP_CipherInit_ex(ctx, implementation, nullptr, nullptr, nullptr, -1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, subkey.data(), nullptr, -1) != 1)
    return makeError("crypto/aead: cannot key the cipher");
  aead.keyed_ = true;
  return aead;
}

Aead::Aead(Aead&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      poly_(std::exchange(other.poly_, nullptr)),
      kind_(other.kind_),
      keyed_(std::exchange(other.keyed_, false)),
      nonce_(other.nonce_) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    release();
    ctx_ = std::exchange(other.ctx_, nullptr);
    poly_ = std::exchange(other.poly_, nullptr);
    kind_ = other.kind_;
    keyed_ = std::exchange(other.keyed_, false);
    nonce_ = other.nonce_;
  }
  return *this;
}

Aead::~Aead() {
  release();
}

// Only a context that was keyed whole goes back for another connection; one
// that failed half way is freed.
void Aead::release() {
  if (keyed_) {
    keptContexts().keep(kind_, std::exchange(ctx_, nullptr));
    keptContexts().keep(std::exchange(poly_, nullptr));
  }
  EVP_CIPHER_CTX_free(std::exchange(ctx_, nullptr));
  EVP_MAC_CTX_free(std::exchange(poly_, nullptr));
  keyed_ = false;
}

void Aead::nextNonce() {
  for (std::uint8_t& b : nonce_)
    if (++b != 0) break;
}

namespace {

bool cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t len) {
  int out = 0;
  return len == 0 || EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(len)) == 1;
}

// The tag goes through a prepared parameter rather than a control call,
// which OpenSSL would translate into the same parameter on every chunk.
OSSL_PARAM tagParam(std::uint8_t* tag) {
  return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize);
}

}  // namespace

bool Aead::seal(std::uint8_t* data, std::size_t len) {
  if (poly_ != nullptr) return sealChaCha(data, len);
  int out = 0;
  OSSL_PARAM params[] = {tagParam(data + len), OSSL_PARAM_construct_end()};
  const bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
                  cipherUpdate(ctx_, data, len) &&
                  EVP_EncryptFinal_ex(ctx_, data + len, &out) == 1 &&
                  EVP_CIPHER_CTX_get_params(ctx_, params) == 1;
  if (!ok) OPENSSL_cleanse(data, len + kTagSize);
  nextNonce();
  return ok;
}

bool Aead::open(std::uint8_t* data, std::size_t len) {
  if (poly_ != nullptr) return openChaCha(data, len);
  int out = 0;
  OSSL_PARAM params[] = {tagParam(data + len), OSSL_PARAM_construct_end()};
  // GCM decrypts before it can check the tag; a rejected message is wiped.
  const bool ok = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce_.data(), params) == 1 &&
                  cipherUpdate(ctx_, data, len) && EVP_DecryptFinal_ex(ctx_, data + len, &out) == 1;
  if (!ok) OPENSSL_cleanse(data, len);
  nextNonce();
  return ok;
}

namespace {

constexpr std::size_t kChaChaBlock = 64;
constexpr std::size_t kPolyKeySize = 32;
// OpenSSL's vectorised Poly1305 only runs when a call hands it whole
// 128-byte groups; a chunk's 16383-byte payload in one call would go down
// the scalar path at half the speed.
constexpr std::size_t kBulkGroup = 128;

bool xorKeyStream(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t len) {
  int out = 0;
  return EVP_EncryptUpdate(ctx, data, &out, data, static_cast<int>(len)) == 1;
}

}  // namespace

// Sets the message's nonce and runs keystream block 0, whose first bytes are
// the one-time Poly1305 key, into `blocks`. A message of at most one block
// rides in the same call: `blocks` then holds it XORed with block 1 behind
// the key block.
bool Aead::keyChaCha(const std::uint8_t* data, std::size_t len, ChaChaBlocks& blocks) {
  std::uint8_t counterAndNonce[4 + kNonceSize] = {};
  std::memcpy(counterAndNonce + 4, nonce_.data(), kNonceSize);
  if (EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, counterAndNonce, nullptr) != 1) return false;
  // A short message's call runs whole blocks: a partial one costs OpenSSL a
  // call of its own.
  blocks.fill(0);
  if (len > kChaChaBlock) return xorKeyStream(ctx_, blocks.data(), kChaChaBlock);
  if (len != 0) std::memcpy(blocks.data() + kChaChaBlock, data, len);
  return xorKeyStream(ctx_, blocks.data(), blocks.size());
}

// XORs a message longer than one block with keystream from block 1 on. A
// ragged end the tag's room can absorb runs in the bulk call: its overhang
// lands where the tag goes (sealing) or went (opening, after the check).
bool Aead::cryptLongChaCha(std::uint8_t* data, std::size_t len) {
  const std::size_t whole = (len + kChaChaBlock - 1) & ~(kChaChaBlock - 1);
  if (whole - len <= kTagSize) return xorKeyStream(ctx_, data, whole);
  const std::size_t bulk = len & ~(kChaChaBlock - 1);
  return xorKeyStream(ctx_, data, bulk) && xorKeyStream(ctx_, data + bulk, len - bulk);
}

// Poly1305 over the ciphertext padded to 16 bytes, then the little-endian
// lengths of the (empty) associated data and of the ciphertext. Whatever
// follows the whole 128-byte groups goes in one last call with the padding
// and the lengths.
bool Aead::polyTag(const std::uint8_t* polyKey, const std::uint8_t* data, std::size_t len,
                   std::uint8_t* tag) {
  constexpr std::size_t kPolyBlock = 16;
  if (EVP_MAC_init(poly_, polyKey, kPolyKeySize, nullptr) != 1) return false;
  const std::size_t bulk = len & ~(kBulkGroup - 1);
  bool ok = bulk == 0 || EVP_MAC_update(poly_, data, bulk) == 1;
  std::uint8_t last[kBulkGroup + kPolyBlock] = {};
  const std::size_t rest = len - bulk;
  std::memcpy(last, data + bulk, rest);
  std::uint8_t* lengths = last + ((rest + kPolyBlock - 1) & ~(kPolyBlock - 1));
  for (std::size_t i = 0; i < 8; ++i)
    lengths[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(len) >> (8 * i));
  std::size_t out = 0;
  return ok && EVP_MAC_update(poly_, last, lengths + kPolyBlock - last) == 1 &&
         EVP_MAC_final(poly_, tag, &out, kTagSize) == 1;
}

// XORs the message with its keystream: a short one's is in `blocks` already.
bool Aead::cryptChaCha(std::uint8_t* data, std::size_t len, const ChaChaBlocks& blocks) {
  if (len > kChaChaBlock) return cryptLongChaCha(data, len);
  std::memcpy(data, blocks.data() + kChaChaBlock, len);
  return true;
}

// Wipes the one-time key and, for a short message, its keystream.
void Aead::wipeChaCha(ChaChaBlocks& blocks, std::size_t len) {
  OPENSSL_cleanse(blocks.data(), len > kChaChaBlock ? kChaChaBlock : blocks.size());
}

bool Aead::sealChaCha(std::uint8_t* data, std::size_t len) {
  ChaChaBlocks blocks;
  const bool ok = keyChaCha(data, len, blocks) && cryptChaCha(data, len, blocks) &&
                  polyTag(blocks.data(), data, len, data + len);
  wipeChaCha(blocks, len);
  if (!ok) OPENSSL_cleanse(data, len + kTagSize);
  nextNonce();
  return ok;
}

bool Aead::openChaCha(std::uint8_t* data, std::size_t len) {
  ChaChaBlocks blocks;
  std::uint8_t tag[kTagSize];
  const bool ok = keyChaCha(data, len, blocks) && polyTag(blocks.data(), data, len, tag) &&
                  CRYPTO_memcmp(tag, data + len, kTagSize) == 0 && cryptChaCha(data, len, blocks);
  wipeChaCha(blocks, len);
  if (!ok) OPENSSL_cleanse(data, len);
  nextNonce();
  return ok;
}

namespace {

// Salts are drawn from a per-thread stock of random bytes filled a few
// kilobytes at a time: each draw from the generator costs a check of the
// process id (a system call) and the generator's locking, which a new
// connection would otherwise pay for 16 to 32 bytes. Salts go out in the
// clear, so holding the next ones in memory gives nothing away; a forked
// child discards the stock so parent and child never share a salt.
class SaltStock {
 public:
  static constexpr std::size_t kSize = 4096;

  bool take(std::uint8_t* out, std::size_t count) {
    // Without the fork hook, every draw goes to the generator.
    if (count > kSize || !forkHookRegistered())
      return RAND_bytes(out, static_cast<int>(count)) == 1;
    if (generation_ != forkGeneration()) used_ = kSize;
    if (kSize - used_ < count) {
      if (RAND_bytes(bytes_.data(), static_cast<int>(kSize)) != 1) return false;
      used_ = 0;
      generation_ = forkGeneration();
    }
    std::memcpy(out, bytes_.data() + used_, count);
    used_ += count;
    return true;
  }

  static void forked() { forks().fetch_add(1, std::memory_order_relaxed); }

 private:
  static std::atomic<unsigned>& forks() {
    static std::atomic<unsigned> count{0};
    return count;
  }
  static bool forkHookRegistered() {
    static const bool registered = pthread_atfork(nullptr, nullptr, &SaltStock::forked) == 0;
    return registered;
  }
  static unsigned forkGeneration() { return forks().load(std::memory_order_relaxed); }

  std::array<std::uint8_t, kSize> bytes_{};
  std::size_t used_ = kSize;
  unsigned generation_ = 0;
};

thread_local SaltStock saltStock;

}  // namespace

Result<Bytes> makeSalt(std::size_t size, std::span<const std::uint8_t> prefix) {
  // Without a random byte every connection would repeat one salt, and with
  // it the subkey and the nonces.
  if (prefix.size() >= size) return makeError("salt prefix leaves no random byte of the salt");
  Bytes salt(size);
  std::copy(prefix.begin(), prefix.end(), salt.begin());
  std::size_t rest = size - prefix.size();
  if (rest != 0 && !saltStock.take(salt.data() + prefix.size(), rest))
    return makeError("crypto/rand: no random bytes");
  return salt;
}

}  // namespace embrix::transport
