// Transport texts → stream dialer settings, and the build errors, none of
// which may show a credential.
#include <gtest/gtest.h>

#include <string>

#include "host/transport/stream_dialer.h"

namespace embrix::transport {
namespace {

TEST(TransportConfig, ReadsEveryKeyForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string cipher;
    std::string password;
    std::string server;
    Bytes prefix;
  };
  const Case cases[] = {
      {"SIP002, URL-safe Base64 without padding",
       "ss://YWVzLTEyOC1nY206c2VjcmV0@127.0.0.1:8388",
       "AES-128-GCM",
       "secret",
       "127.0.0.1:8388",
       {}},
      {"SIP002, standard Base64 with padding",
       "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTp4fn4+eQ==@[::1]:8388",
       "CHACHA20-IETF-POLY1305",
       "x~~>y",
       "[::1]:8388",
       {}},
      {"SIP002, plain user info keeps its escapes",
       "ss://AES-256-GCM:my%40pass@example.test:1",
       "AES-256-GCM",
       "my%40pass",
       "example.test:1",
       {}},
      {"SIP002, synonym in mixed case",
       "ss://aead_Aes_192_gcm:pw@h.test:9",
       "AES-192-GCM",
       "pw",
       "h.test:9",
       {}},
      {"SIP002 with prefix", "ss://YWVzLTEyOC1nY206c2VjcmV0@127.0.0.1:8388/?prefix=a+b%C3%BF%16",
       "AES-128-GCM", "secret", "127.0.0.1:8388", Bytes{'a', ' ', 'b', 0xFF, 0x16}},
      {"legacy",
       "ss://YWVzLTE5Mi1nY206cHdAMTAuMC4wLjE6ODM4OA#label",
       "AES-192-GCM",
       "pw",
       "10.0.0.1:8388",
       {}},
      {"legacy with a prefix inside",
       "ss://YWVzLTEyOC1nY206cHdAMS4yLjMuNDo4MD9wcmVmaXg9YWI?prefix=ignored", "AES-128-GCM", "pw",
       "1.2.3.4:80", Bytes{'a', 'b'}},
      {"no port",
       "ss://YWVzLTEyOC1nY206c2VjcmV0@127.0.0.1",
       "AES-128-GCM",
       "secret",
       "127.0.0.1",
       {}},
  };
  for (const Case& c : cases) {
    Result<SsSettings> s = parseSsPart(c.text);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    EXPECT_EQ(s->cipher->name, c.cipher) << c.name;
    EXPECT_EQ(s->masterKey, deriveMasterKey(c.password, s->cipher->keySize)) << c.name;
    EXPECT_EQ(s->serverAddress, c.server) << c.name;
    EXPECT_EQ(s->saltPrefix, c.prefix) << c.name;
    EXPECT_TRUE(buildStreamDialer("  " + c.text + "\n\u3000")) << c.name;
  }
}

TEST(TransportConfig, BuildErrorsAreTextsWithoutCredentials) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // whole text, or its start when `prefixOnly`
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {"empty text", "  ", "empty config part"},
      {"empty part", "ss://YWVzLTEyOC1nY206c2VjcmV0@127.0.0.1:8388| ", "empty config part"},
      {"not a URL", "ss://secret@[::1", "part is not a valid URL: ", true},
      {"unregistered kind", "socks5://user:secret@127.0.0.1:1080",
       "config type 'socks5' is not registered"},
      {"kind without a colon", "tls", "config type 'tls' is not registered"},
      {"unregistered kind after an ss part",
       "ss://YWVzLTEyOC1nY206c2VjcmV0@127.0.0.1:8388|ws://h:1",
       "config type 'ws' is not registered"},
      {"no host", "ss://YWVzLTEyOC1nY206c2VjcmV0@", "host not specified"},
      {"unknown cipher in SIP002 form", "ss://cmM0LW1kNTpzZWNyZXQ@127.0.0.1:8388",
       "failed to decode host string [ss://127.0.0.1:8388]: illegal base64 data at input byte 3"},
      {"URL-safe Base64 with padding and '-'", "ss://YWVzLTEyOC1nY206YT8-Yg==@127.0.0.1:8388",
       "failed to decode host string [ss://127.0.0.1:8388]: illegal base64 data at input byte 3"},
      {"a key pasted behind a path", "ss://bad.host/ss://aes-128-gcm:secret@127.0.0.1:8388",
       "failed to decode host string [ss://]: illegal base64 data at input byte 3"},
      {"a key pasted behind a fragment", "ss://bad.host#ss://aes-128-gcm:secret@127.0.0.1:8388",
       "failed to decode host string [ss://]: illegal base64 data at input byte 3"},
      {"legacy with padding", "ss://YWVzLTE5Mi1nY206cHdAMTAuMC4wLjE6ODM4OA==",
       "failed to decode host string [ss://]: illegal base64 data at input byte ", true},
      {"unknown cipher in legacy form", "ss://cmM0LW1kNTpzZWNyZXRAMS4yLjMuNDo4MA",
       "failed to create cipher: unsupported cipher rc4-md5"},
      {"no ':' separator", "ss://YWVzLTEyOC1nY21AMS4yLjMuNDo4MA",
       "invalid cipher info: no ':' separator"},
      {"legacy without user info", "ss://MS4yLjMuNDo4MA", "invalid user info"},
      {"legacy text that is no URL", "ss://YWVzLTEyOC1nY206cHdAWzo6MQ",
       "failed to parse config part: ", true},
      {"prefix above U+00FF", "ss://YWVzLTEyOC1nY206cHdAMS4yLjMuNDo4MD9wcmVmaXg94oKs",
       "failed to parse prefix: character out of range: 8364"},
      // A password whose "#", "?", "/", "|" or misplaced ":" shifts the parts
      // is never quoted, whichever part it ended up in.
      {"cut at a '#' in the password", "ss://aes-128-gcm:secret",
       "part is not a valid URL: parse \"ss://...\": invalid port after host"},
      {"'?' in the password", "ss://aes-128-gcm:1?secret@127.0.0.1:1",
       "failed to decode host string [ss://]: illegal base64 data at input byte 11"},
      {"path and query are not quoted", "ss://cmM0LW1kNTpzZWNyZXQ@127.0.0.1:8388/secret?x=secret",
       "failed to decode host string [ss://127.0.0.1:8388]: illegal base64 data at input byte 3"},
      {"password before the method", "ss://c2VjcmV0OmFlcy0xMjgtZ2NtQDEuMi4zLjQ6ODA",
       "failed to create cipher: unsupported cipher (name not shown)"},
      {"piece after a '|' in the password", "ss://YWVzLTEyOC1nY206cHc@127.0.0.1:1|secret:x",
       "config type (not shown) is not registered"},
  };
  for (const Case& c : cases) {
    auto built = buildStreamDialer(c.text);
    ASSERT_FALSE(built) << c.name;
    const std::string& m = built.error().message;
    if (c.prefixOnly)
      EXPECT_EQ(m.rfind(c.error, 0), 0u) << c.name << ": " << m;
    else
      EXPECT_EQ(m, c.error) << c.name;
    for (const char* secret : {"secret", "pw@", ":pw", "YWVz", "cmM0", "MS4y"})
      EXPECT_EQ(m.find(secret), std::string::npos) << c.name << " shows " << secret << ": " << m;
  }
}

}  // namespace
}  // namespace embrix::transport
