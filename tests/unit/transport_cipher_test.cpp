// Key derivations and chunk sealing checked against values computed outside
// this code: RFC 5869's SHA-1 vectors, `openssl enc -md md5 -nosalt -P` for
// the master key, and Python's hmac/hashlib with the cryptography package for
// one sealed chunk per cipher.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <algorithm>
#include <string>

#include "host/transport/cipher.h"

namespace embrix::transport {
namespace {

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

TEST(TransportCipher, HkdfSha1MatchesRfc5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"A.4", Bytes(11, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {"A.5", range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b2"
       "02b2173c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {"A.6",
       Bytes(22, 0x0b),
       {},
       {},
       42,
       "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
      {"A.7",
       Bytes(22, 0x0c),
       {},
       {},
       42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const Case& c : cases) {
    std::string info(c.info.begin(), c.info.end());
    Result<SecretBytes> okm = hkdfSha1(c.ikm, c.salt, info, c.length);
    ASSERT_TRUE(okm) << c.name;
    EXPECT_EQ(toHex(*okm), c.okm) << c.name;
  }
}

TEST(TransportCipher, MasterKeyIsTheMd5Chain) {
  struct Case {
    const char* password;
    std::size_t size;
    const char* key;
  };
  const Case cases[] = {
      {"barfoo!", 16, "b3adc47839e047eb228870526dc8fc30"},
      {"barfoo!", 32, "b3adc47839e047eb228870526dc8fc30b347287ffca3045dcea06b3fdf090acb"},
      {"", 24, "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe02"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(toHex(deriveMasterKey(c.password, c.size).value()), c.key)
        << c.password << "/" << c.size;
}

TEST(TransportCipher, NamesMatchInAnyCaseAndEitherColumn) {
  struct Case {
    const char* name;
    const char* canonical;  // nullptr: not accepted
  };
  const Case cases[] = {
      {"AES-128-GCM", "AES-128-GCM"},
      {"aes-192-gcm", "AES-192-GCM"},
      {"Aead_Aes_256_Gcm", "AES-256-GCM"},
      {"AES-256-GCM", "AES-256-GCM"},
      {"chacha20-ietf-poly1305", "CHACHA20-IETF-POLY1305"},
      {"AEAD_CHACHA20_POLY1305", "CHACHA20-IETF-POLY1305"},
      {"aes-256-cfb", nullptr},
      {"chacha20-poly1305", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const CipherSpec* found = findCipher(c.name);
    if (c.canonical == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->name, c.canonical);
    }
  }
}

// One chunk ("hello, tunnel") sealed with password "test password" and the
// salt 01 02 03 ..., as Python's cryptography package seals it.
TEST(TransportCipher, SealedChunkMatchesAnIndependentImplementation) {
  struct Case {
    const char* cipher;
    const char* chunk;
  };
  const Case cases[] = {
      {"aes-128-gcm",
       "110650460ee70b23d69710c67ffc087abf2b7e4366861591d3ec7ce8682c86cea5d3ea79f6a84f8728f9a0277d"
       "5bcf"},
      {"aes-192-gcm",
       "b8a294dbedebc72a6d2a969a16244653e0db8525e8110d06a664ccb352b9dc73fca4033e44d3179a4dda903ed9"
       "d249"},
      {"aes-256-gcm",
       "2cee8f4e6ea8395ebcafeca91ca55e0cac6ee40965858da171e302a3ce84803c48f5521f4ba77466c2c0c60e40"
       "27db"},
      {"chacha20-ietf-poly1305",
       "335bbc7e1a385c14d4e6728bea861df8cea1791efa9e7c0ae21b98c2498142ecc58683dc1d66fc09bbdd57158e"
       "3c0f"},
  };
  const std::string payload = "hello, tunnel";
  for (const Case& c : cases) {
    const CipherSpec* cipher = findCipher(c.cipher);
    ASSERT_NE(cipher, nullptr);
    SecretBytes master = deriveMasterKey("test password", cipher->keySize).value();
    Bytes salt = range(1, static_cast<int>(cipher->keySize) + 1);
    Result<SecretBytes> subkey = deriveSubkey(master, salt);
    ASSERT_TRUE(subkey);

    Bytes chunk(2 + kTagSize + payload.size() + kTagSize);
    chunk[0] = 0;
    chunk[1] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), chunk.begin() + 2 + kTagSize);
    Result<Aead> sealer = Aead::create(*cipher, *subkey);
    ASSERT_TRUE(sealer);
    ASSERT_TRUE(sealer->seal(chunk.data(), 2));
    ASSERT_TRUE(sealer->seal(chunk.data() + 2 + kTagSize, payload.size()));
    EXPECT_EQ(toHex(chunk), c.chunk) << c.cipher;

    // Opening undoes it; a flipped bit fails and still moves the nonce on.
    Result<Aead> opener = Aead::create(*cipher, *subkey);
    Bytes wire = fromHex(c.chunk);
    wire[2 + kTagSize] ^= 1;
    ASSERT_TRUE(opener->open(wire.data(), 2));
    EXPECT_EQ(wire[1], payload.size());
    EXPECT_FALSE(opener->open(wire.data() + 2 + kTagSize, payload.size())) << c.cipher;
    EXPECT_EQ(opener->nonce()[0], 2);
  }
}

// A one-shot sealing through OpenSSL's own AEAD, to compare with the tunnel's,
// which feeds long messages to OpenSSL in parts and assembles
// ChaCha20-Poly1305 from ChaCha20 and Poly1305.
Bytes referenceSeal(const CipherSpec& cipher, const Bytes& key, std::uint8_t counter,
                    const Bytes& plain) {
  std::uint8_t nonce[kNonceSize] = {counter};
  Bytes out(plain.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, cipher.evp(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// One sealer and one opener go through every length in turn, so state left
// over from one message (a partial keystream block, a half-fed MAC) shows in
// the next. The lengths cross the block, 128-byte group and tag-room edges.
TEST(TransportCipher, MessagesOfEveryLengthMatchOneShotSealing) {
  const std::size_t lengths[] = {0,   1,   2,   15,  16,  17,  63,   64,    65,    111,
                                 112, 127, 128, 129, 255, 256, 1000, 16320, 16383, 16384};
  for (const CipherSpec& cipher : kCiphers) {
    const Bytes key(cipher.keySize, 0x3c);
    Result<Aead> sealer = Aead::create(cipher, key);
    Result<Aead> opener = Aead::create(cipher, key);
    ASSERT_TRUE(sealer && opener);
    std::uint8_t counter = 0;
    for (std::size_t len : lengths) {
      SCOPED_TRACE(std::string(cipher.name) + " " + std::to_string(len));
      Bytes plain(len);
      for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
      const Bytes expected = referenceSeal(cipher, key, counter++, plain);

      Bytes buffer = plain;
      buffer.resize(len + kTagSize);
      ASSERT_TRUE(sealer->seal(buffer.data(), len));
      EXPECT_EQ(buffer, expected);
      ASSERT_TRUE(opener->open(buffer.data(), len));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));

      // A changed byte of the text or of the tag fails, and leaves no
      // unverified plaintext (nor the ciphertext) where the message was.
      const Bytes first = referenceSeal(cipher, key, 0, plain);
      for (std::size_t pos : {len == 0 ? std::size_t{0} : len - 1, len + kTagSize - 1}) {
        Bytes bad = first;
        bad[pos] ^= 0x80;
        EXPECT_FALSE(Aead::create(cipher, key)->open(bad.data(), len)) << pos;
        EXPECT_TRUE(std::all_of(bad.begin(), bad.begin() + len, [](auto b) { return b == 0; }))
            << pos;
      }
    }
  }
}

// An ended connection's contexts are keyed again for a later one: what the
// later one seals must not depend on what the earlier left behind (a used
// key, a moved nonce, a failed open, a half-fed MAC).
TEST(TransportCipher, AContextKeyedAgainSealsAsANewOne) {
  const Bytes plain(100, 0x5a);
  for (const CipherSpec& cipher : kCiphers) {
    SCOPED_TRACE(std::string(cipher.name));
    {
      Result<Aead> earlier = Aead::create(cipher, Bytes(cipher.keySize, 0x11));
      ASSERT_TRUE(earlier);
      Bytes buffer = plain;
      buffer.resize(plain.size() + kTagSize);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(earlier->seal(buffer.data(), plain.size()));
      Bytes forged(2 + kTagSize, 0);
      EXPECT_FALSE(earlier->open(forged.data(), 2));
    }
    const Bytes key(cipher.keySize, 0x22);
    Result<Aead> later = Aead::create(cipher, key);
    ASSERT_TRUE(later);
    Bytes buffer = plain;
    buffer.resize(plain.size() + kTagSize);
    ASSERT_TRUE(later->seal(buffer.data(), plain.size()));
    EXPECT_EQ(buffer, referenceSeal(cipher, key, 0, plain));
  }
}

TEST(TransportCipher, NonceCounterIsLittleEndianAndCarries) {
  const CipherSpec& cipher = *findCipher("aes-128-gcm");
  Result<Aead> aead = Aead::create(cipher, Bytes(16, 7));
  ASSERT_TRUE(aead);
  std::uint8_t block[kTagSize + 1] = {};
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(aead->seal(block, 0));
  EXPECT_EQ(aead->nonce()[0], 0);
  EXPECT_EQ(aead->nonce()[1], 1);
}

// A prefix that fills the salt would repeat one salt on every connection.
TEST(TransportCipher, SaltStartsWithThePrefixAndKeepsARandomByte) {
  Bytes prefix = {'a', 'b', 'c'};
  Result<Bytes> salt = makeSalt(16, prefix);
  ASSERT_TRUE(salt);
  ASSERT_EQ(salt->size(), 16u);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), salt->begin()));
  Bytes most = range(0, 15);
  EXPECT_TRUE(std::equal(most.begin(), most.end(), makeSalt(16, most)->begin()));
  EXPECT_FALSE(makeSalt(16, range(0, 16)));
  EXPECT_FALSE(makeSalt(16, range(0, 17)));
  EXPECT_NE(*makeSalt(32, {}), *makeSalt(32, {}));
}

// Salts come from a stock of random bytes: drawing across several refills
// never repeats one, and a forked child never hands out the salt its parent
// will use next.
TEST(TransportCipher, SaltsNeverRepeatAcrossRefillsOrAFork) {
  std::set<Bytes> seen;
  for (int i = 0; i < 1000; ++i) {
    Result<Bytes> salt = makeSalt(i % 2 == 0 ? 32 : 16, {});
    ASSERT_TRUE(salt);
    EXPECT_TRUE(seen.insert(*salt).second) << "draw " << i;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<Bytes> salt = makeSalt(32, {});
    const bool written = salt && write(fds[1], salt->data(), salt->size()) == 32;
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  Bytes childSalt(32);
  ASSERT_EQ(read(fds[0], childSalt.data(), childSalt.size()), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(*makeSalt(32, {}), childSalt);
}

}  // namespace
}  // namespace embrix::transport
