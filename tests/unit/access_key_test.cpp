#include "host/access_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "host/base64.h"
#include "host/dynamic_key.h"
#include "host/unicode.h"
#include "host/url.h"

namespace embrix {
namespace {

using namespace std::chrono_literals;

// URL-safe Base64 of "aes-128-gcm:pass": user information that reads well.
const std::string U = "YWVzLTEyOC1nY206cGFzcw";

Deadline soon() {
  return std::chrono::steady_clock::now() + 5s;
}

// The fingerprint computed apart from the code under test.
std::string expectedFingerprint(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

struct ResolveCase {
  std::string pasted;
  std::string transport;
  std::string serverHost;
  std::string label;
};

std::vector<ResolveCase> resolveCases() {
  const std::string legacy = "YWVzLTEyOC1nY206cGFzc0AxOTIuMC4yLjE6ODM4OA";  // no "=": all alnum
  return {
      // Surroundings, "/" path, other query parameters and the fragment go.
      {" \t\xE3\x80\x80ss://" + U + "@198.51.100.7:8388/?note=1#name\n\xC2\xA0",
       "ss://" + U + "@198.51.100.7:8388", "198.51.100.7", "198.51.100.7:8388"},
      // "?prefix=" and "/?prefix=" are the same key.
      {"ss://" + U + "@198.51.100.7:8388?prefix=abc", "ss://" + U + "@198.51.100.7:8388?prefix=abc",
       "198.51.100.7", "198.51.100.7:8388"},
      {"ss://" + U + "@198.51.100.7:8388/?prefix=abc",
       "ss://" + U + "@198.51.100.7:8388?prefix=abc", "198.51.100.7", "198.51.100.7:8388"},
      // Prefix escapes come out in one form; the first prefix wins.
      {"ss://" + U + "@192.0.2.1:1?prefix=a+b%2f", "ss://" + U + "@192.0.2.1:1?prefix=a+b%2F",
       "192.0.2.1", "192.0.2.1:1"},
      {"ss://" + U + "@192.0.2.1:1?prefix=%41", "ss://" + U + "@192.0.2.1:1?prefix=A", "192.0.2.1",
       "192.0.2.1:1"},
      {"ss://" + U + "@192.0.2.1:1?x=1&prefix=a%20b&prefix=c",
       "ss://" + U + "@192.0.2.1:1?prefix=a+b", "192.0.2.1", "192.0.2.1:1"},
      {"ss://" + U + "@192.0.2.1:1?prefix=a&prefix=b", "ss://" + U + "@192.0.2.1:1?prefix=a",
       "192.0.2.1", "192.0.2.1:1"},
      {"ss://" + U + "@192.0.2.1:1?prefix=", "ss://" + U + "@192.0.2.1:1", "192.0.2.1",
       "192.0.2.1:1"},
      // Method and password printed with the user rule.
      {"ss://aes-128-gcm:p%40ss*word@192.0.2.1:1", "ss://aes-128-gcm:p%40ss%2Aword@192.0.2.1:1",
       "192.0.2.1", "192.0.2.1:1"},
      {"ss://aes-128-gcm:p%40ss%2aword@192.0.2.1:1", "ss://aes-128-gcm:p%40ss%2Aword@192.0.2.1:1",
       "192.0.2.1", "192.0.2.1:1"},
      {"ss://aes-128-gcm:@192.0.2.1:1", "ss://aes-128-gcm:@192.0.2.1:1", "192.0.2.1",
       "192.0.2.1:1"},
      // IPv6, with and without a zone.
      {"ss://" + U + "@[2001:db8::1]:8388", "ss://" + U + "@[2001:db8::1]:8388", "2001:db8::1",
       "[2001:db8::1]:8388"},
      {"ss://" + U + "@[fe80::1%25eth0]:1", "ss://" + U + "@[fe80::1%25eth0]:1", "fe80::1%eth0",
       "[fe80::1%eth0]:1"},
      // A non-ASCII host prints escaped but describes raw.
      {"ss://" + U + "@\xC3\xA9:1", "ss://" + U + "@%C3%A9:1", "\xC3\xA9", "\xC3\xA9:1"},
      {"ss://" + U + "@%c3%a9:1", "ss://" + U + "@%C3%A9:1", "\xC3\xA9", "\xC3\xA9:1"},
      // The lone "?" marker survives, the lone slash does not; longer paths stay.
      {"ss://" + U + "@192.0.2.1:1/?", "ss://" + U + "@192.0.2.1:1?", "192.0.2.1", "192.0.2.1:1"},
      {"ss://" + U + "@192.0.2.1:1/", "ss://" + U + "@192.0.2.1:1", "192.0.2.1", "192.0.2.1:1"},
      {"ss://" + U + "@192.0.2.1:1/a/", "ss://" + U + "@192.0.2.1:1/a/", "192.0.2.1",
       "192.0.2.1:1"},
      // Inside a sentence the pattern keeps the comma: not a URL, kept unchanged.
      {"Here is my key: ss://" + U + "@192.0.2.1:1234, enjoy", "ss://" + U + "@192.0.2.1:1234,", "",
       "Embrix key"},
      {"xss://" + U + "@192.0.2.1:1 ok", "ss://" + U + "@192.0.2.1:1", "192.0.2.1", "192.0.2.1:1"},
      // Everything up to the first "#ss://" goes.
      {"ss://" + U + "@192.0.2.1:1#ss://" + U + "@192.0.2.2:2", "ss://" + U + "@192.0.2.2:2",
       "192.0.2.2", "192.0.2.2:2"},
      {"see https://x.example/#ss://" + U + "@192.0.2.2:2#n", "ss://" + U + "@192.0.2.2:2",
       "192.0.2.2", "192.0.2.2:2"},
      // A percent-encoded key in a web link's fragment.
      {"https://app.example/invite?x=1#ss%3A%2F%2F" + U + "%40192.0.2.3%3A3%3Fprefix%3D%2541",
       "ss://" + U + "@192.0.2.3:3?prefix=A", "192.0.2.3", "192.0.2.3:3"},
      {"web+x:/page#ss%3A%2F%2F" + U + "%40192.0.2.3%3A3", "ss://" + U + "@192.0.2.3:3",
       "192.0.2.3", "192.0.2.3:3"},
      // Degenerate and legacy forms.
      {"ss://", "ss:", "", "Embrix key"},
      // A legacy key's Base64 is its password too: it shows as its server.
      {"ss://" + legacy, "ss://" + legacy, "192.0.2.1", "192.0.2.1:8388"},
      {"ss://" + legacy + "/x", "ss://" + legacy + "/x", "192.0.2.1", "192.0.2.1:8388"},
      {"ss://abc def", "ss://abc def", "", "Embrix key"},
      // White space before the fragment does not stay in the transport text.
      {"ss://abc def #name", "ss://abc def", "", "Embrix key"},
      {"ss://" + legacy + " #name", "ss://" + legacy, "192.0.2.1", "192.0.2.1:8388"},
      {"ss://h:x", "ss://h:x", "", "Embrix key"},
      {"ss://" + U + "@[192.0.2.1]:1", "ss://" + U + "@[192.0.2.1]:1", "", "Embrix key"},
  };
}

TEST(ResolveAccessKey, EveryPastedFormGivesItsCanonicalTextHostLabelAndFingerprint) {
  for (const auto& c : resolveCases()) {
    SCOPED_TRACE(c.pasted);
    auto meta = resolveAccessKey(soon(), c.pasted);
    ASSERT_TRUE(meta.has_value()) << meta.error().message;
    EXPECT_EQ(meta->Transport.reveal(), c.transport);
    EXPECT_EQ(meta->ServerHost, c.serverHost);
    EXPECT_EQ(meta->Label, c.label);
    EXPECT_EQ(meta->Fingerprint, expectedFingerprint(c.transport));
  }
  // Pinned apart from any digest library: printf %s <text> | sha256sum.
  auto first = resolveAccessKey(soon(), "ss://" + U + "@198.51.100.7:8388");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Fingerprint, "7e137fc27d0a383e");
}

TEST(ResolveAccessKey, FingerprintIsAlwaysSixteenLowercaseHexDigits) {
  for (std::string text : {"ss://", "ss://abc def", "ss://\xFF\xFE", "ss://h:x", "x ss://y"}) {
    std::string fp = fingerprintOf(text);
    EXPECT_EQ(fp.size(), 16u) << text;
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  }
}

// Serve mode resolves the key file the supervisor wrote from the transport text, so
// resolving a transport text must give it back unchanged.
TEST(ResolveAccessKey, TransportTextsResolveToThemselves) {
  std::vector<std::string> pasted;
  for (const auto& c : resolveCases()) pasted.push_back(c.pasted);
  const char* users[] = {"", "YWVzLTEyOC1nY206cGFzcw@", "m:p%40s*%2a@", "m:@", "%41:b@"};
  const char* hosts[] = {"198.51.100.7:8388",
                         "[2001:db8::1]:8388",
                         "%c3%a9:1",
                         "\xC3\xA9",
                         "h",
                         "[fe80::1%25eth0]:1",
                         "h:"};
  const char* paths[] = {"", "/", "/a/", "/a%2fb", "/a%20b", "/\xC3\xA9[x]"};
  const char* queries[] = {"",
                           "?",
                           "?prefix=a+b%2f",
                           "?x=1&prefix=%41",
                           "?prefix=a%20b&prefix=z",
                           "?prefix=%zz",
                           "?prefix=%C3%A9~*"};
  for (auto u : users) {
    for (auto h : hosts) {
      for (auto p : paths) {
        for (auto q : queries) pasted.push_back(std::string("ss://") + u + h + p + q + "#frag");
      }
    }
  }
  int checked = 0;
  for (const auto& text : pasted) {
    auto first = resolveAccessKey(soon(), text);
    if (!first && first.error().message == "access key names no server with a port")
      continue;  // "h", "h:" and the raw letter are servers without a port
    ASSERT_TRUE(first.has_value()) << text << ": " << first.error().message;
    EXPECT_EQ(first->Transport.reveal().find('#'), std::string::npos) << first->Transport.reveal();
    if (!first->Transport.reveal().starts_with("ss://"))
      continue;  // "ss:" alone no longer looks like a key
    auto again = resolveAccessKey(soon(), first->Transport.reveal());
    ASSERT_TRUE(again.has_value()) << first->Transport.reveal();
    EXPECT_EQ(again->Transport.reveal(), first->Transport.reveal()) << text;
    EXPECT_EQ(again->Fingerprint, first->Fingerprint) << text;
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

// Random texts built from the pieces the rules care about: whatever resolves
// must resolve to itself again, and nothing may crash.
TEST(ResolveAccessKey, RandomTextsResolveToFixedPoints) {
  const std::vector<std::string> atoms = {
      "ss://", "ss:", "/",   "?",   "#",    "@",      ":",        "[",         "]",
      "%",     "%2",  "%25", "%41", "%zz",  "%c3%a9", "\xC3\xA9", "prefix=",   "&",
      ";",     "+",   " ",   "a",   "8388", "::1",    "=",        "*",         "\n",
      "\x01",  "-",   "~",   "'",   "\"",   "YWVz",   "fe80::1",  "192.0.2.1", "\xE3\x80\x80"};
  std::mt19937 random(20261217);
  for (int i = 0; i < 20000; ++i) {
    std::string text = random() % 3 ? "ss://" : "";
    for (int n = random() % 12; n > 0; --n) text += atoms[random() % atoms.size()];
    auto first = resolveAccessKey(soon(), text);
    if (!first || !first->Transport.reveal().starts_with("ss://")) continue;
    auto again = resolveAccessKey(soon(), first->Transport.reveal());
    ASSERT_TRUE(again.has_value()) << text;
    ASSERT_EQ(again->Transport.reveal(), first->Transport.reveal()) << text;
  }
}

TEST(ResolveAccessKey, RejectsTextWithoutAKeyAndNeverQuotesCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "paste an Embrix access key"},
      {" \t\r\n\xE3\x80\x80\xC2\x85\xE2\x80\xA9", "paste an Embrix access key"},
      {"SS://aes-128-gcm:s3cret@192.0.2.1:1", "expected ss:// or ssconf://"},
      {"key: ssconf://aes:s3cret@192.0.2.1/k", "expected ss:// or ssconf://"},
      {"Ss://aes:s3cret@h:1", "expected ss:// or ssconf://"},
      {"ss:/aes:s3cret@h:1", "expected ss:// or ssconf://"},
      {"just some words", "expected ss:// or ssconf://"},
      {"\xE2\x80\x8B", "expected ss:// or ssconf://"},  // U+200B is no white space
      {"ssconf://user:s3cret@ho st/key", ""},           // fails before any network use
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto meta = resolveAccessKey(soon(), text);
    ASSERT_FALSE(meta.has_value()) << meta->Label;
    if (!want.empty()) {
      EXPECT_EQ(meta.error().message, want);
    }
    EXPECT_EQ(meta.error().message.find("s3cret"), std::string::npos) << meta.error().message;
  }
  auto bad = resolveAccessKey(soon(), "ssconf://user:s3cret@ho st/key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("ssconf url: ")) << bad.error().message;
  EXPECT_EQ(bad.error().message.find("user"), std::string::npos) << bad.error().message;
}

// A plugin's options may carry secrets of their own; only its name shows.
TEST(ResolveAccessKey, RefusesKeysThatNeedAPluginNamingOnlyItsKind) {
  const std::string server = "ss://" + U + "@192.0.2.1:8388";
  const std::pair<std::string, std::string> refused[] = {
      {server + "/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dmarker-secret.example",
       "obfs-local"},
      {server + "/?plugin=v2ray-plugin;mode=websocket;path=/marker-secret", "v2ray-plugin"},
      {server + "?prefix=%16%03&plugin=simple-tls%3Bsecret%3Dmarker-secret", "simple-tls"},
      {server + "/?plugin=kcptun#name", "kcptun"},
      {"Try this: " + server + "/?plugin=obfs-local;obfs=tls;obfs-host=marker-secret ok",
       "obfs-local"},
      {"https://example.com/invite#" + server + "/?plugin=gost-plugin%3Bmarker-secret",
       "gost-plugin"},
  };
  for (const auto& [text, kind] : refused) {
    SCOPED_TRACE(text);
    auto meta = resolveAccessKey(soon(), text);
    ASSERT_FALSE(meta.has_value()) << meta->Transport.reveal();
    EXPECT_EQ(meta.error().message,
              "this key needs the plugin \"" + kind + "\", and plugins are not supported");
    EXPECT_EQ(meta.error().message.find("marker-secret"), std::string::npos);
  }
  // A dynamic key's JSON names its plugin in a member of its own.
  auto body = parseDynamicKey(
      R"({"server":"h","server_port":1,"method":"aes-128-gcm","password":"p",)"
      R"("plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=marker-secret"})");
  ASSERT_TRUE(body.has_value()) << body.error().message;
  auto fromJson = resolveAccessKey(soon(), *body);
  ASSERT_FALSE(fromJson.has_value());
  EXPECT_EQ(fromJson.error().message,
            "this key needs the plugin \"obfs-local\", and plugins are not supported");
  // An empty plugin asks for nothing; other parameters are dropped as before.
  for (const std::string& text :
       {server + "/?plugin=", server + "/?plugin", server + "/?plugins=x", server + "/?other=1"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(resolveAccessKey(soon(), text).has_value());
  }
}

// Keys that read, but that no label or tunnel could show or use safely, are
// refused when read, with an error that names the cause and no piece of the
// key: a server that cannot be told apart from the password, a server
// without a port, a salt prefix that leaves the salt no random byte.
TEST(ResolveAccessKey, RefusesKeysItCannotShowOrUseSafely) {
  const std::string a = "Pw7Qz9Vt", b = "Kx4Rm2Ln";
  const std::string m = "aes-128-gcm:";
  const std::string server = "127.0.0.1:8443";
  auto urlSafe = [](const std::string& text) {
    return encodeBase64(text, Base64Alphabet::urlSafe, Base64Padding::none);
  };
  const std::string ambiguous = "ambiguous access key";
  const std::string noPort = "access key names no server with a port";
  const std::string fullPrefix = "refused access key: its salt prefix of ";
  const std::pair<std::string, std::string> cases[] = {
      {"ss://" + U + "@192.0.2.9", noPort},
      {"ss://" + U + "@192.0.2.9:", noPort},
      {"ss://" + U + "@:1", noPort},
      {"ss://" + m + a + "@" + b, noPort},
      // A raw "@" in the password, then a "/", "?", "#", "|" or space.
      {"ss://" + m + a + "@" + b + "/zz@" + server, ambiguous},
      {"ss://" + m + a + "@" + b + ":1/zz@" + server, ambiguous},
      {"ss://" + m + a + "@" + b + ":1?zz@" + server, ambiguous},
      {"ss://" + m + a + "@" + b + ":1#zz@" + server, ambiguous},
      {"ss://" + m + a + "@" + b + ":1|zz@" + server, ambiguous},
      {"ss://" + m + a + "@" + b + ":1 zz@" + server, ambiguous},
      {"Here is my key: ss://" + m + a + "@" + b + ":1 zz@" + server + " enjoy", ambiguous},
      {"Here is my key: ss://" + m + a + "@" + b + ":1\"zz@" + server, ambiguous},
      {"https://example.invalid/#" + escapeUserInfo("ss://" + m + a + "@" + b + ":1/z@" + server),
       ambiguous},
      {"ss://" + urlSafe(m + a + "@" + b + ":1/zz@" + server), ambiguous},
      {"ss://" + urlSafe(m + a + "@" + b + ":1?zz@" + server) + "#name", ambiguous},
      // 16 and 17 bytes of prefix for a 16-byte salt, 32 for a 32-byte one.
      {"ss://" + U + "@" + server + "?prefix=" + a + b, fullPrefix + "16 bytes"},
      {"ss://" + U + "@" + server + "/?prefix=" + a + b + "x", fullPrefix + "17 bytes"},
      {"ss://" + urlSafe("chacha20-ietf-poly1305:pass") + "@" + server + "?prefix=" + a + b + a + b,
       fullPrefix + "32 bytes"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto meta = resolveAccessKey(soon(), text);
    ASSERT_FALSE(meta.has_value()) << meta->Label;
    const std::string& message = meta.error().message;
    EXPECT_TRUE(message.starts_with(want)) << message;
    for (const std::string& mark : {a, b}) {
      for (std::size_t at = 0; at + 4 <= mark.size(); ++at)
        EXPECT_EQ(message.find(mark.substr(at, 4)), std::string::npos) << message;
    }
  }
  // A "@" that cannot shift the parts stays fine: in the password before the
  // server, escaped after a "/", or in a sentence's other words.
  for (const std::string& text :
       {"ss://" + m + a + "@" + b + "@" + server, "ss://" + m + a + "%40" + b + "%2Fx@" + server,
        "Here is my key: ss://" + U + "@" + server + " mail me at x"}) {
    auto meta = resolveAccessKey(soon(), text);
    EXPECT_TRUE(meta.has_value()) << text << ": " << meta.error().message;
  }
}

// A prefix that leaves fewer than 8 random bytes of the salt is accepted,
// with a warning; the warning names counts, never the prefix's bytes.
TEST(ResolveAccessKey, ShortRandomRestOfTheSaltIsWarnedOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"?prefix=12345678", ""},  // 8 random bytes left
      {"?prefix=123456789",
       "warning: the key's salt prefix leaves 7 random bytes of its 16-byte salt; salts may "
       "repeat"},
      {"?prefix=123456789abcdef",
       "warning: the key's salt prefix leaves 1 random bytes of its 16-byte salt; salts may "
       "repeat"},
  };
  for (const auto& [query, want] : cases) {
    auto meta = resolveAccessKey(soon(), "ss://" + U + "@192.0.2.1:1" + query);
    ASSERT_TRUE(meta.has_value()) << query << ": " << meta.error().message;
    EXPECT_EQ(saltWarning(*meta).value_or(""), want) << query;
  }
}

// The tunnel is read with the key: whoever holds a keyMeta knows whether a
// daemon could build its dialer, and why not, before one is started.
TEST(ResolveAccessKey, ReadsTheTunnelWithTheKeyAndRefusesUnknownCiphersThere) {
  const std::string legacy =  // chacha20-ietf-poly1305:pw@192.0.2.1:8388
      "ss://" + encodeBase64("chacha20-ietf-poly1305:pw@192.0.2.1:8388", Base64Alphabet::urlSafe,
                             Base64Padding::none);
  struct Good {
    std::string pasted;
    std::string serverAddress;
    std::string_view cipher;
    std::string password;
    transport::Bytes prefix;
  };
  const Good good[] = {
      {"ss://" + U + "@198.51.100.7:8388/?prefix=%01b#x",
       "198.51.100.7:8388",
       "AES-128-GCM",
       "pass",
       {1, 'b'}},
      {"ss://AEAD_AES_256_GCM:p%40ss@[2001:db8::1]:1",
       "[2001:db8::1]:1",
       "AES-256-GCM",
       "p%40ss",
       {}},
      {legacy, "192.0.2.1:8388", "CHACHA20-IETF-POLY1305", "pw", {}},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(c.pasted);
    auto key = resolveAccessKey(soon(), c.pasted);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    ASSERT_TRUE(key->Tunnel.has_value()) << key->Tunnel.error().message;
    EXPECT_EQ(key->Tunnel->serverAddress, c.serverAddress);
    EXPECT_EQ(key->Tunnel->cipher->name, c.cipher);
    EXPECT_EQ(key->Tunnel->masterKey,
              transport::deriveMasterKey(c.password, key->Tunnel->cipher->keySize).value());
    EXPECT_EQ(key->Tunnel->saltPrefix, c.prefix);
    EXPECT_TRUE(buildStreamDialer(*key));
  }
  // Each still reads as a key (its label and fingerprint are shown), but its
  // tunnel holds the error building a dialer from the text gives, and that
  // error never quotes the password.
  const std::string refused[] = {
      "ss://rc4-md5:s3cretpw@192.0.2.1:8388",
      "ss://" + encodeBase64("aes-128-cfb:s3cretpw", Base64Alphabet::urlSafe, Base64Padding::none) +
          "@192.0.2.1:8388",
      "ss://" +
          encodeBase64("bf-cfb:s3cretpw@192.0.2.1:1", Base64Alphabet::urlSafe, Base64Padding::none),
      "Here is my key: ss://" + U + "@192.0.2.1:1234, enjoy",
  };
  for (const std::string& pasted : refused) {
    SCOPED_TRACE(pasted);
    auto key = resolveAccessKey(soon(), pasted);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    ASSERT_FALSE(key->Tunnel.has_value());
    auto fromText = transport::buildStreamDialer(key->Transport.reveal());
    ASSERT_FALSE(fromText.has_value());
    EXPECT_EQ(key->Tunnel.error().message, fromText.error().message);
    auto fromKey = buildStreamDialer(*key);
    ASSERT_FALSE(fromKey.has_value());
    EXPECT_EQ(fromKey.error().message, fromText.error().message);
    EXPECT_EQ(fromKey.error().message.find("s3cretpw"), std::string::npos);
  }
}

TEST(DescribeSS, LegacyKeysThatDoNotReadAsUrlsAreDecodedForTheirServer) {
  // A line break keeps these from reading as URLs; the decoder skips it.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"ss://YWVzLTEyOC1nY206cGFzc0Ax\nOTIuMC4yLjE6ODM4OA==", "192.0.2.1", "192.0.2.1:8388"},
      {"ss://bTpwQFsyMDAx\nOmRiODo6MV06ODM4OA==", "2001:db8::1", "[2001:db8::1]:8388"},
      {"ss://bTpwQGhv\nc3Q=", "host", "host"},        // no port: the whole text
      {"ss://bTpwQGE6Yjpj\n", "a:b:c", "a:b:c"},      // unbracketed colons
      {"ss://bToA\n+EBoOjE=", "h", "h:1"},            // standard alphabet after URL-safe fails
      {"ss://bm90aGluZyBoZXJl\n", "", "Embrix key"},  // no "@" inside
      {"ss://a@b\n", "", "Embrix key"},               // an "@" before decoding
      {"ss://abc def", "", "Embrix key"},             // neither alphabet takes a space
      {"ss:", "", "Embrix key"},
      {"ss:?prefix=a", "", "Embrix key"},
      {"ss://bTpwQA==\n", "", "Embrix key"},  // nothing after the "@"
      {"ss://U@:", "", "Embrix key"},         // a host of ":" alone
      {"ss://bTpwQGhvc3Q6\nMQ==/path?q#f", "host", "host:1"},
      // Padding is added by the length with the line break counted, as written.
      {"ss://bTpwQGhvc3Q\n", "", "Embrix key"},  // cut before "#", "/" and "?"
  };
  for (const auto& [transport, host, label] : cases) {
    SCOPED_TRACE(transport);
    ServerDescription d = describeSS(transport);
    EXPECT_EQ(d.serverHost, host);
    EXPECT_EQ(d.label, label);
  }
}

TEST(SSURLPattern, FindsTheLeftmostLongestRunOfUriCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a ss://k@h:1, b", "ss://k@h:1,"},
      {"<a href=\"ss://k@h:1#x\">", "ss://k@h:1#x"},
      {"xss://k", "ss://k"},
      {"ss:// ss://second", "ss://second"},
      {"ss://[::1]:1/?p=%41&q=(x)*!$';", "ss://[::1]:1/?p=%41&q=(x)*!$';"},
      {"ss://k\xC3\xA9", "ss://k"},
      {"ss://k\"x", "ss://k"},
      {"SS://k", ""},
      {"ss://", ""},
      {"ss:/k", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = ssURLRe.find(text);
    EXPECT_EQ(got.value_or(""), want);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space stays
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // U+180E stays
      {"\xC2x", "\xC2x"},
      {"\xA0x", "\xA0x"},  // a bare continuation byte is no space
      {"   ", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(trimWhiteSpace(text), want) << text;
}

TEST(ParseDynamicKey, ReadsKeyLinesEmbeddedKeysAndJsonObjects) {
  const std::string userInfo = "YWVzLTEyOC1nY206cGFzcw";  // aes-128-gcm:pass
  const std::string details = R"("method":"aes-128-gcm","password":"pass")";
  const std::pair<std::string, std::string> good[] = {
      {"ss://k@h:1\n# a comment", "ss://k@h:1"},
      {"ss://k@h:1 \r\nss://other@h:2", "ss://k@h:1"},
      {"<html><a href=\"ss://k@h:1#x\">ss://l@h:2</a>", "ss://k@h:1#x"},
      {R"({"accessKey":"ss://k@h:1"})", "ss://k@h:1"},  // found by the pattern, quote excluded
      {R"({"accessKey":"ss:\/\/k@h:1\/?prefix=a"})", "ss://k@h:1/?prefix=a"},
      {R"({"accessKey":"http:\/\/x","access_key":"ss:\/\/k@h:2"})", "ss://k@h:2"},
      {R"({"accessKey":"ss:\/\/k@h:1","accessKey":"ss:\/\/k@h:9"})", "ss://k@h:9"},
      {R"({"server":"192.0.2.1","server_port":8388,)" + details + "}",
       "ss://" + userInfo + "@192.0.2.1:8388"},
      {R"({"server":"2001:db8::1","server_port":8388,)" + details + "}",
       "ss://" + userInfo + "@2001:db8::1:8388"},
      {R"({"server":"h","server_port":"8388",)" + details + "}", "ss://" + userInfo + "@h:8388"},
      {R"({"server":"h","server_port":"+8388",)" + details + "}", "ss://" + userInfo + "@h:8388"},
      {R"({"server":"h","server_port":8388.9,)" + details + "}", "ss://" + userInfo + "@h:8388"},
      {R"({"server":"h","server_port":-5,)" + details + "}", "ss://" + userInfo + "@h:-5"},
      {R"({"server":"h","server_port":1,"server_port":2,)" + details + "}",
       "ss://" + userInfo + "@h:2"},
      {R"({"server":"h","server_port":1,"prefix":"a b/\u00e9",)" + details + "}",
       "ss://" + userInfo + "@h:1/?prefix=a+b%2F%C3%A9"},
      {R"({"server":"h","server_port":1,"prefix":7,)" + details + "}", "ss://" + userInfo + "@h:1"},
      {R"({"server":"h","server_port":1,"method":"chacha20-ietf-poly1305","password":"p@ss w"})",
       "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzIHc@h:1"},
  };
  for (const auto& [body, want] : good) {
    SCOPED_TRACE(body);
    auto got = parseDynamicKey(body);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, want);
  }
  const std::string notJson = "ssconf body is not ss:// or JSON";
  const std::string missing = "ssconf JSON missing server, port, method, or password";
  const std::pair<std::string, std::string> bad[] = {
      {"", notJson},
      {"[1,2]", notJson},
      {"\"ss:\\/\\/k@h:1\"", notJson},
      {R"({"accessKey":"ss:\/\/k@h:1)", notJson},  // cut short
      {"<html>no key</html>", notJson},
      {"null", missing},
      {"{}", missing},
      {R"({"accesskey":"ss:\/\/k@h:1"})", missing},  // names match exactly
      {R"({"accessKey":"SS:\/\/k@h:1"})", missing},
      {R"({"server":"h","server_port":0,)" + details + "}", missing},
      {R"({"server":"h","server_port":true,)" + details + "}", missing},
      {R"({"server":"h","server_port":"83a8",)" + details + "}", missing},
      {R"({"server":"h","server_port":null,)" + details + "}", missing},
      {R"({"server":"h",)" + details + "}", missing},
      {R"({"server":"","server_port":1,)" + details + "}", missing},
      {R"({"server":5,"server_port":1,)" + details + "}", missing},
      {R"({"Server":"h","server_port":1,)" + details + "}", missing},
      {R"({"server":"h","server_port":1,"method":"aes-128-gcm","password":""})", missing},
      {R"({"server":"h","server_port":1,"method":"aes-128-gcm"})", missing},
  };
  for (const auto& [body, want] : bad) {
    SCOPED_TRACE(body);
    auto got = parseDynamicKey(body);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message, want);
  }
}

TEST(ParseDynamicKey, PortAndTextMembersFollowTheirKindRules) {
  const std::pair<std::string, std::optional<std::int64_t>> ints[] = {
      {"8388", 8388},
      {"8388.9", 8388},
      {"-8388.9", -8388},
      {"0.5", 0},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"1e19", std::nullopt},
      {"\"8388\"", 8388},
      {"\"+1\"", 1},
      {"\"-1\"", -1},
      {"\"007\"", 7},
      {"\"9223372036854775807\"", INT64_MAX},
      {"\"9223372036854775808\"", std::nullopt},
      {"\"+-1\"", std::nullopt},
      {"\"-\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\" 1\"", std::nullopt},
      {"\"1.0\"", std::nullopt},
      {"\"83a8\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [literal, want] : ints) {
    SCOPED_TRACE(literal);
    auto value = json::parse(literal);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(asInt(*value), want);
  }
  const std::pair<std::string, std::string> texts[] = {
      {"\"x\"", "x"},  {"\"\"", ""},          {"1", ""}, {"null", ""}, {"true", ""},
      {"[\"x\"]", ""}, {"{\"a\":\"x\"}", ""},
  };
  for (const auto& [literal, want] : texts) {
    auto value = json::parse(literal);
    ASSERT_TRUE(value.has_value()) << literal;
    EXPECT_EQ(asString(*value), want) << literal;
  }
}

}  // namespace
}  // namespace embrix
