// Reading and printing URLs by the exact rules access keys depend on: the
// canonical form of a key, and so its fingerprint, is decided here character by
// character, so no general-purpose URL library is used.
#pragma once

#include <string>
#include <string_view>

#include "host/error.h"

namespace embrix {

struct Url {
  std::string scheme;  // lower case; empty when the text has none
  std::string opaque;  // with a scheme, the rest when it does not begin with "/"
  bool hasUser = false;
  std::string username;  // decoded
  bool hasPassword = false;
  std::string password;     // decoded
  std::string host;         // decoded, with any ":port"; an IPv6 address stays in brackets
  std::string path;         // decoded
  std::string rawPath;      // as written
  std::string rawQuery;     // after the "?", unexamined
  bool forceQuery = false;  // the text ended in a lone "?" (an empty query marker)
  std::string fragment;     // decoded
  bool hasFragment = false;
};

// Cuts at the first "#" into the fragment, then reads scheme, authority, path
// and query. Errors look like `parse "<text>": invalid port ":x" after host`;
// a text that may hold user information is quoted through shownKeyText.
Result<Url> parseUrl(std::string_view text);
// The same reading for a key's text, which may carry a password anywhere past
// its scheme once a "#", "?", "/" or "@" inside the password has shifted the
// parts: its errors quote only the scheme (`parse "ss://...": invalid port
// after host`).
Result<Url> parseKeyUrl(std::string_view text);
// parseUrl's reading for a text that has no fragment: a "#" is an ordinary byte.
Result<Url> parseUrlWithoutFragment(std::string_view text);

// What of a text that may hold a key's password (a static key, an ssconf://
// address, a legacy Base64 body) a message may quote: its scheme alone,
// "ss://..." say, whatever characters the password holds.
std::string shownKeyText(std::string_view text);

// A key's server follows the last "@" of its authority. A "@" further on, in
// the text after the scheme's "//" (`afterSlashes`), means the user
// information itself held a "/", "?", "#", "|" (which parts a transport
// text) or white space, and the text no longer says where it ends: what
// reads as the server may be a piece of a password, which must be neither
// shown nor resolved. The authority is taken to end also at any byte outside
// ASCII, which no readable server part holds before its "@".
bool serverPartIsClear(std::string_view afterSlashes);

// Percent-decoding of the plain rule: "%" plus two hex digits is a byte, all
// else (also "+") stays. `plusAsSpace` adds the query reading of "+".
Result<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

// Printing rules; every byte a rule does not keep is written %XX (upper case).
std::string escapeUserInfo(std::string_view text);    // letters, digits, $&+,-.;=_~
std::string escapeHost(std::string_view text);        // letters, digits, "!$&'()*+,-.:;<=>[]_~
std::string escapePath(std::string_view text);        // letters, digits, $&+,-./:;=@_~
std::string escapeQueryValue(std::string_view text);  // letters, digits, -._~; space as "+"

// User name, and ":" and password when there is one, each with the user rule;
// empty without user information.
std::string escapedUserInfo(const Url& url);

// The path as it prints: the written form when it holds only characters a
// path may carry, else the decoded form escaped with the path rule.
std::string escapedPath(const Url& url);

// The decoded value of the first query parameter named exactly "prefix";
// empty when there is none.
std::string prefixValue(std::string_view rawQuery);

// The decoded value of the first non-empty query parameter named "plugin"
// (SIP003: the plugin's name, then ";" and its options); empty when none.
std::string pluginValue(std::string_view rawQuery);

}  // namespace embrix
