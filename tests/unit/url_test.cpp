#include "host/url.h"

#include <gtest/gtest.h>

#include <string>

#include "host/host_port.h"

namespace embrix {
namespace {

struct ReadCase {
  std::string text;
  // Expected parts; `fails` when the text must not read as a URL.
  bool fails = false;
  std::string scheme = {}, opaque = {}, user = {}, password = {}, host = {}, path = {},
              rawPath = {}, rawQuery = {}, fragment = {};
  bool hasUser = false, hasPassword = false, forceQuery = false;
};

TEST(UrlRead, SplitsAndDecodesEveryPart) {
  const ReadCase cases[] = {
      {.text = "ss://m:p@h:1/a%20b?x=1#fr%41g",
       .scheme = "ss",
       .user = "m",
       .password = "p",
       .host = "h:1",
       .path = "/a b",
       .rawPath = "/a%20b",
       .rawQuery = "x=1",
       .fragment = "frAg",
       .hasUser = true,
       .hasPassword = true},
      // The last "@" separates user information; the first ":" of it the password.
      {.text = "ss://a@b:c:d@h",
       .scheme = "ss",
       .user = "a@b",
       .password = "c:d",
       .host = "h",
       .hasUser = true,
       .hasPassword = true},
      {.text = "ss://u%3A@h", .scheme = "ss", .user = "u:", .host = "h", .hasUser = true},
      {.text = "ss://u:@h",
       .scheme = "ss",
       .user = "u",
       .host = "h",
       .hasUser = true,
       .hasPassword = true},
      {.text = "ss://@h", .scheme = "ss", .host = "h", .hasUser = true},
      // A lone "?" at the end is a marker; with another "?" it is part of the query.
      {.text = "ss://h/?",
       .scheme = "ss",
       .host = "h",
       .path = "/",
       .rawPath = "/",
       .forceQuery = true},
      {.text = "ss://h?a?", .scheme = "ss", .host = "h", .rawQuery = "a?"},
      // Host rule: escapes of non-ASCII bytes and %25 only; raw UTF-8 allowed.
      {.text = "ss://%c3%a9:1", .scheme = "ss", .host = "\xC3\xA9:1"},
      {.text = "ss://\xC3\xA9", .scheme = "ss", .host = "\xC3\xA9"},
      {.text = "ss://h:", .scheme = "ss", .host = "h:"},
      {.text = "ss://[2001:db8::1]:8388", .scheme = "ss", .host = "[2001:db8::1]:8388"},
      {.text = "ss://[::ffff:192.0.2.1]", .scheme = "ss", .host = "[::ffff:192.0.2.1]"},
      {.text = "ss://[fe80::1%25en%200]:1", .scheme = "ss", .host = "[fe80::1%en 0]:1"},
      // Scheme folded to lower case; opaque without "/".
      {.text = "HTTP+X://h", .scheme = "http+x", .host = "h"},
      {.text = "mailto:a@b", .scheme = "mailto", .opaque = "a@b"},
      {.text = "ss:", .scheme = "ss"},
      {.text = "ss:///p", .scheme = "ss", .path = "/p", .rawPath = "/p"},
      // Without a scheme "//" starts an authority, but "///" does not.
      {.text = "//h/p", .host = "h", .path = "/p", .rawPath = "/p"},
      {.text = "///h/p", .path = "///h/p", .rawPath = "///h/p"},
      {.text = "1a:b/c", .fails = true},
      {.text = "a/b:c", .path = "a/b:c", .rawPath = "a/b:c"},
      {.text = "x#ss%3A%2F%2Fk%40h", .path = "x", .rawPath = "x", .fragment = "ss://k@h"},
      // Failures.
      {.text = "ss://h:x", .fails = true},
      {.text = "ss://h:1x", .fails = true},
      {.text = "ss://h%41", .fails = true},
      {.text = "ss://h%2", .fails = true},
      {.text = "ss://h h", .fails = true},
      {.text = "ss://h<x>{", .fails = true},
      {.text = "ss://a[b]", .fails = true},
      {.text = "ss://[::1]x", .fails = true},
      {.text = "ss://[::1]:1[", .fails = true},
      {.text = "ss://[::1", .fails = true},
      {.text = "ss://[192.0.2.1]:1", .fails = true},
      {.text = "ss://[fe80::1%25]:1", .fails = true},
      {.text = "ss://[fe80::1%25%2F]:1", .fails = true},
      {.text = "ss://u\"@h", .fails = true},
      {.text = "ss://u%zz@h", .fails = true},
      {.text = "ss://h/%zz", .fails = true},
      {.text = "ss://h#%zz", .fails = true},
      {.text = "ss://h/\x01", .fails = true},
      {.text = "ss://h/\x7F", .fails = true},
      {.text = ":x", .fails = true},
      {.text = "a:b", .scheme = "a", .opaque = "b"},
      {.text = "1a:b", .fails = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseUrl(c.text);
    if (c.fails) {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->opaque, c.opaque);
    EXPECT_EQ(url->hasUser, c.hasUser);
    EXPECT_EQ(url->username, c.user);
    EXPECT_EQ(url->hasPassword, c.hasPassword);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawPath, c.rawPath);
    EXPECT_EQ(url->rawQuery, c.rawQuery);
    EXPECT_EQ(url->forceQuery, c.forceQuery);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(UrlRead, ErrorsQuoteTheTextButNeverItsUserInformation) {
  auto plain = parseUrl("ss://h:x");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, R"(parse "ss://h:x": invalid port ":x" after host)");

  const char* secretTexts[] = {
      "ss://method:s3cret@h:x",
      "ss://method:s3cret@h%zz",
      "ss://method:s3cret@[::1",
      "ss://method:s3cr/et@h:x",
      "ss://method:s3cret@h/\x01",
      "ss://method:s3cret@h#%zz",
      "https://x/#ss%3A%2F%2Fm%3As3cret%40h%zz",
      "ss://me:s3cret@h:1@x:y",
      "ss://m:s3cret%zz@h",
      "ss://m:s3cr:et@h:x",
  };
  for (const char* text : secretTexts) {
    SCOPED_TRACE(text);
    auto url = parseUrl(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message.find("s3cr"), std::string::npos) << url.error().message;
    EXPECT_EQ(url.error().message.find("method"), std::string::npos) << url.error().message;
  }
}

TEST(UrlPrint, EachRuleEscapesExactlyWhatItMust) {
  std::string all;
  for (int i = 1; i < 128; ++i) all.push_back(static_cast<char>(i));
  all += "\xC3\xA9";
  auto kept = [](const std::string& printed) {
    std::string out;
    for (std::size_t i = 0; i < printed.size(); ++i) {
      if (printed[i] == '%') {
        i += 2;
      } else {
        out.push_back(printed[i]);
      }
    }
    return out;
  };
  const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  auto sorted = [](std::string s) {
    std::sort(s.begin(), s.end());
    return s;
  };
  EXPECT_EQ(sorted(kept(escapeUserInfo(all))), sorted("$&+,-.;=_~" + alnum));
  EXPECT_EQ(sorted(kept(escapeHost(all))), sorted("!\"$&'()*+,-.:;<=>[]_~" + alnum));
  EXPECT_EQ(sorted(kept(escapePath(all))), sorted("$&+,-./:;=@_~" + alnum));
  EXPECT_EQ(sorted(kept(escapeQueryValue(all))), sorted("+-._~" + alnum));

  EXPECT_EQ(escapeUserInfo("p@ss*:/?% \xC3\xA9"), "p%40ss%2A%3A%2F%3F%25%20%C3%A9");
  EXPECT_EQ(escapeHost("[fe80::1%en0]:1"), "[fe80::1%25en0]:1");
  EXPECT_EQ(escapeQueryValue("a b/+"), "a+b%2F%2B");
  EXPECT_EQ(escapePath("/a b?#"), "/a%20b%3F%23");
}

TEST(UrlPrint, PathKeepsItsWrittenFormOnlyWhenEveryCharacterMayStand) {
  const std::pair<std::string, std::string> cases[] = {
      {"ss://h/a%2fb", "/a%2fb"},          // escapes kept as written
      {"ss://h/a[b]!'(*)", "/a[b]!'(*)"},  // allowed as written though the rule escapes some
      {"ss://h/a b", "/a%20b"},            // a space forces printing from the decoded form
      {"ss://h/\xC3\xA9%41", "/%C3%A9A"}, {"ss://h/a\"b%2f", "/a%22b/"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto url = parseUrl(text);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(escapedPath(*url), want);
  }
}

TEST(UrlQuery, PrefixIsTheFirstWellFormedPrefixParameter) {
  const std::pair<std::string, std::string> cases[] = {
      {"prefix=abc", "abc"},
      {"a=1&prefix=a+b%2f", "a b/"},
      {"prefix=a&prefix=b", "a"},
      {"prefix=%zz&prefix=ok", "ok"},  // a piece that fails to decode is skipped
      {"prefix;x=1&prefix=2", "2"},    // so is one with ";"
      {"prefix=1;x&prefix=2", "2"},
      {"&&prefix=%41", "A"},
      {"prefix", ""},
      {"Prefix=x", ""},
      {"pre%66ix=x", "x"},
      {"prefix=a=b", "a=b"},
      {"", ""},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(prefixValue(query), want);
  }
  std::string many = "prefix=x";
  for (int i = 0; i < 9999; ++i) many += "&";
  EXPECT_EQ(prefixValue(many), "x");       // 10000 pieces
  EXPECT_EQ(prefixValue(many + "&"), "");  // 10001 pieces count as none
}

TEST(UrlHost, SplitsAtTheLastColonWhenOnlyDigitsFollow) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"h:1", "h", "1"},
      {"h", "h", ""},
      {"h:", "h", ""},
      {"[2001:db8::1]:8388", "2001:db8::1", "8388"},
      {"[2001:db8::1]", "2001:db8::1", ""},
      {"2001:db8::1", "2001:db8:", "1"},
      {"h:x", "h:x", ""},
  };
  for (const auto& [host, name, port] : cases) {
    SCOPED_TRACE(host);
    UrlHostPort split = splitUrlHost(host);
    EXPECT_EQ(split.hostname, name);
    EXPECT_EQ(split.port, port);
  }
}

}  // namespace
}  // namespace embrix
