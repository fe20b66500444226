#include "host/transport/cipher.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace embrix::transport {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// Fetched once: looking HKDF up by name costs more than deriving with it.
EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

}  // namespace

const CipherSpec* findCipher(std::string_view name) {
  for (const CipherSpec& c : kCiphers)
    if (equalsIgnoringCase(name, c.name) || equalsIgnoringCase(name, c.synonym)) return &c;
  return nullptr;
}

Bytes deriveMasterKey(std::string_view password, std::size_t keySize) {
  Bytes key;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  while (key.size() < keySize) {
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    if (!key.empty()) EVP_DigestUpdate(md, digest, digestSize);
    EVP_DigestUpdate(md, password.data(), password.size());
    EVP_DigestFinal_ex(md, digest, &digestSize);
    key.insert(key.end(), digest, digest + digestSize);
  }
  EVP_MD_CTX_free(md);
  key.resize(keySize);
  return key;
}

Result<Bytes> hkdfSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                       std::string_view info, std::size_t length) {
  if (hkdf() == nullptr) return makeError("hkdf: not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
  if (ctx == nullptr) return makeError("hkdf: out of memory");
  char digest[] = "SHA1";
  // OpenSSL refuses empty octet strings; an absent salt means the RFC's zero salt.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return makeError("hkdf: derivation failed");
  return out;
}

Result<Bytes> deriveSubkey(std::span<const std::uint8_t> masterKey,
                           std::span<const std::uint8_t> salt) {
  return hkdfSha1(masterKey, salt, "ss-subkey", masterKey.size());
}

Result<Aead> Aead::create(const CipherSpec& cipher, std::span<const std::uint8_t> subkey) {
  if (subkey.size() != cipher.keySize) return makeError("crypto/aead: invalid key size");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return makeError("crypto/aead: out of memory");
  Aead aead(ctx);
  // The nonce length is set before the key so that later inits change only the nonce.
  if (EVP_CipherInit_ex(ctx, cipher.evp(), nullptr, nullptr, nullptr, -1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, subkey.data(), nullptr, -1) != 1)
    return makeError("crypto/aead: cannot key the cipher");
  return aead;
}

Aead::Aead(Aead&& other) noexcept : ctx_(other.ctx_), nonce_(other.nonce_) {
  other.ctx_ = nullptr;
}

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    nonce_ = other.nonce_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(ctx_);
}

void Aead::nextNonce() {
  for (std::uint8_t& b : nonce_)
    if (++b != 0) break;
}

namespace {

// OpenSSL's vectorised Poly1305 only runs when a call hands it whole
// 128-byte groups; a chunk's 16383-byte payload would otherwise send the
// entire message down the scalar path at half the speed. Feeding the ragged
// end in a second call keeps the bulk on the fast path and costs GCM nothing.
constexpr std::size_t kBulkGroup = 128;

bool cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t len) {
  int out = 0;
  const std::size_t bulk = len & ~(kBulkGroup - 1);
  if (bulk != 0 && EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(bulk)) != 1)
    return false;
  if (bulk == len) return true;
  return EVP_CipherUpdate(ctx, data + bulk, &out, data + bulk, static_cast<int>(len - bulk)) == 1;
}

// The tag goes through a prepared parameter rather than a control call,
// which OpenSSL would translate into the same parameter on every chunk.
OSSL_PARAM tagParam(std::uint8_t* tag) {
  return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize);
}

}  // namespace

void Aead::seal(std::uint8_t* data, std::size_t len) {
  int out = 0;
  EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data());
  cipherUpdate(ctx_, data, len);
  EVP_EncryptFinal_ex(ctx_, data + len, &out);
  OSSL_PARAM params[] = {tagParam(data + len), OSSL_PARAM_construct_end()};
  EVP_CIPHER_CTX_get_params(ctx_, params);
  nextNonce();
}

bool Aead::open(std::uint8_t* data, std::size_t len) {
  int out = 0;
  OSSL_PARAM params[] = {tagParam(data + len), OSSL_PARAM_construct_end()};
  const bool keyed = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce_.data(), params) == 1;
  nextNonce();
  return keyed && cipherUpdate(ctx_, data, len) && EVP_DecryptFinal_ex(ctx_, data + len, &out) == 1;
}

Result<Bytes> makeSalt(std::size_t size, std::span<const std::uint8_t> prefix) {
  if (prefix.size() > size) return makeError("salt prefix is longer than the salt");
  Bytes salt(size);
  std::copy(prefix.begin(), prefix.end(), salt.begin());
  std::size_t rest = size - prefix.size();
  if (rest != 0 && RAND_bytes(salt.data() + prefix.size(), static_cast<int>(rest)) != 1)
    return makeError("crypto/rand: no random bytes");
  return salt;
}

}  // namespace embrix::transport
