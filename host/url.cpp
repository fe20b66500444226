/*
 * Splits URL text into a Url and prints its parts back in escaped form. parseUrl and parseKeyUrl
 * go through parseQuoting, which cuts off the fragment and hands the rest to readBeforeFragment;
 * parseUrlWithoutFragment enters at that second step. There the scheme, query, authority and path
 * are taken off in that order. Failures travel up as a DecodeFailure with two wordings, and
 * parseError picks the one that may be shown. decode and escape are the two directions of
 * percent-encoding, and the character lists near the top decide what stays as written.
 */
#include "host/url.h"

#include <arpa/inet.h>

#include <algorithm>

namespace embrix {
namespace {

// All modes turn %XX into a byte. query also reads "+" as a space; host and zone also refuse ASCII
// outside kHostChars, and differ in which escapes they accept.
enum class DecodeMode { plain, host, zone, query };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call only after isHex: whatever is not a digit or a to f is taken for an upper-case letter.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bytes from 0x80 up are in no set, so escape writes them as %XX.
bool inSet(unsigned char c, std::string_view extra) {
  return isAlnum(c) || (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos);
}

// Brackets and ":" are kept so that an IPv6 address with its port prints unchanged. "%" is not, so
// a zone's "%" prints as %25, the form readBracketHost looks for.
constexpr std::string_view kHostChars = "\"!$&'()*+,-.:;<=>[]_~";
// Leaves out ":" and "@", which separate the parts of an authority; a user name holding ":" prints
// it as %3A and reads back whole.
constexpr std::string_view kUserChars = "$&+,-.;=_~";
constexpr std::string_view kPathChars = "$&+,-./:;=@_~";
// "+" is missing because it stands for a space in a query; a real plus prints as %2B.
constexpr std::string_view kQueryChars = "-._~";
// What a written path may hold to be printed as written.
constexpr std::string_view kWrittenPathChars = "-._~!$&'()*+,;=:@/[]%";
// Checked against user information that is still escaped, which is why "%" is allowed; decode
// judges the escapes themselves.
constexpr std::string_view kUserInfoChars = "-._:~!$&'()*+,;=%@";

// ASCII the host rule accepts unescaped.
bool hostAllows(unsigned char c) {
  return inSet(c, kHostChars);
}

// `reason` quotes the offending piece of text; `bare` says the same without
// it, for texts where that piece could be part of a password.
struct DecodeFailure {
  std::string reason;
  std::string bare;
};

// Works byte by byte without decoding UTF-8: a newline becomes \x0a, while bytes from 0x80 up are
// copied as they are.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// For reasons that quote no input, so both wordings can be the same.
std::unexpected<DecodeFailure> fail(std::string reason) {
  return std::unexpected(DecodeFailure{reason, reason});
}

DecodeFailure invalidPort(std::string_view colonPort) {
  return {"invalid port " + quoted(colonPort) + " after host", "invalid port after host"};
}

std::expected<std::string, DecodeFailure> decode(std::string_view s, DecodeMode mode) {
  std::string out;
  // Enough for any result, since an escape shrinks three bytes to one and other bytes stay one.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside s, so "%4" at the end is refused before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::unexpected(DecodeFailure{
            "invalid URL escape " + quoted(s.substr(i, std::min<std::size_t>(3, s.size() - i))),
            "invalid URL escape"});
      }
      auto v = static_cast<unsigned char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      bool percentSign = v == '%';
      // A host may escape only bytes from 0x80 up and "%" itself, so %41 is refused although a
      // plain "A" is fine. A zone may instead escape "%", a space and whatever a host accepts
      // unescaped, so %20 passes there but fails in a host.
      bool bad = (mode == DecodeMode::host && v < 0x80 && !percentSign) ||
                 (mode == DecodeMode::zone && !percentSign && v != ' ' && !hostAllows(v));
      if (bad) {
        return std::unexpected(
            DecodeFailure{"invalid URL escape " + quoted(s.substr(i, 3)), "invalid URL escape"});
      }
      out.push_back(static_cast<char>(v));
      // Skips the two digits; the loop's own step moves past them.
      i += 2;
    } else if (c == '+' && mode == DecodeMode::query) {
      out.push_back(' ');
    } else if ((mode == DecodeMode::host || mode == DecodeMode::zone) && c < 0x80 &&
               !hostAllows(c)) {
      return std::unexpected(
          DecodeFailure{"invalid character " + quoted(s.substr(i, 1)) + " in host name",
                        "invalid character in host name"});
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// "" or ":" followed by digits.
bool validOptionalPort(std::string_view s) {
  // A lone ":" passes, because isDigits is true for empty text.
  return s.empty() || (s[0] == ':' && isDigits(s.substr(1)));
}

// Expects decoded text. inet_pton does not take the zone, so it is cut off first: "fe80::1%eth0"
// is judged as "fe80::1". A "%" with nothing after it is refused.
bool isIPv6WithOptionalZone(const std::string& text) {
  std::string address = text;
  auto percent = text.find('%');
  if (percent != std::string::npos) {
    if (percent + 1 == text.size()) return false;
    address = text.substr(0, percent);
  }
  // inet_pton would stop at a NUL and judge only the text before it.
  if (address.find(':') == std::string::npos || address.find('\0') != std::string::npos)
    return false;
  in6_addr out{};
  return inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

// The caller has checked that host starts with "[", so close is at least 1 and the substr for the
// inside cannot underflow. "[fe80::1%25eth0]:80" comes back as "[fe80::1%eth0]:80".
std::expected<std::string, DecodeFailure> readBracketHost(std::string_view host) {
  auto close = host.rfind(']');
  if (close == std::string_view::npos) return fail("missing ']' in host");
  std::string_view colonPort = host.substr(close + 1);
  if (!validOptionalPort(colonPort)) {
    return std::unexpected(invalidPort(colonPort));
  }
  std::string_view inside = host.substr(1, close - 1);
  // Searched before decoding, so the zone is found by its escaped "%". The zone slice begins with
  // that %25, which decodes to the "%" that isIPv6WithOptionalZone splits on.
  auto zone = inside.find("%25");
  auto address = decode(inside.substr(0, zone), DecodeMode::host);
  if (!address) return address;
  std::string decoded = *address;
  if (zone != std::string_view::npos) {
    auto zoneText = decode(inside.substr(zone), DecodeMode::zone);
    if (!zoneText) return zoneText;
    decoded += *zoneText;
  }
  if (!isIPv6WithOptionalZone(decoded)) {
    return std::unexpected(
        DecodeFailure{"invalid IPv6 host " + quoted(decoded), "invalid IPv6 host"});
  }
  return "[" + decoded + "]" + std::string(colonPort);
}

std::expected<std::string, DecodeFailure> readHost(std::string_view host) {
  // Starts at index 1 because a leading "[" opens an IPv6 address; anywhere later it is an error.
  if (host.find('[', 1) != std::string_view::npos) {
    return fail("invalid character \"[\" in host name");
  }
  if (host.starts_with('[')) return readBracketHost(host);
  // Whatever follows the last ":" must be digits, so "host:8o" fails here. The port is only
  // checked, not split off: it stays in the returned host.
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) {
    return std::unexpected(invalidPort(host.substr(colon)));
  }
  return decode(host, DecodeMode::host);
}

std::expected<void, DecodeFailure> readAuthority(std::string_view authority, Url& url) {
  // The last "@" ends the user information, so earlier ones belong to the name or password, and
  // kUserInfoChars lets them through.
  auto at = authority.rfind('@');
  auto host = readHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!std::all_of(userinfo.begin(), userinfo.end(),
                   [](char c) { return inSet(static_cast<unsigned char>(c), kUserInfoChars); })) {
    return fail("invalid userinfo");
  }
  // Split at the first ":" before decoding: "a:b:c" gives name "a" and password "b:c", and an
  // escaped %3A does not split.
  auto colon = userinfo.find(':');
  auto name = decode(userinfo.substr(0, colon), DecodeMode::plain);
  if (!name) return std::unexpected(name.error());
  url.hasUser = true;
  url.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = decode(userinfo.substr(colon + 1), DecodeMode::plain);
    if (!password) return std::unexpected(password.error());
    // Set for an empty password too, so that "user:" prints its ":" again.
    url.hasPassword = true;
    url.password = std::move(*password);
  }
  return {};
}

// The scheme when the text starts with one: a letter, then letters, digits,
// "+", "-" or ".", up to a ":".
std::string_view schemeOf(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (c == ':') return s.substr(0, i);
    // A digit, "+", "-" or "." may not come first, and neither may anything else that is not a
    // letter.
    if (i == 0) return {};
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!other) return {};
  }
  return {};
}

// Consumes rest piece by piece, so the order of the steps matters. On failure url may be partly
// filled; both callers return the error and drop it.
std::expected<void, DecodeFailure> readBeforeFragment(std::string_view rest, Url& url) {
  // Looks at the text as written; a control byte spelled %0A in the path is not caught here and
  // gets decoded.
  if (hasControlByte(rest)) {
    return fail("invalid control character in URL");
  }
  if (rest.starts_with(':')) return fail("missing protocol scheme");
  std::string_view scheme = schemeOf(rest);
  if (!scheme.empty()) {
    url.scheme.assign(scheme);
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest.remove_prefix(scheme.size() + 1);
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, text not starting with "/" is kept undecoded as opaque and reading ends:
  // "ss:abc?x" gives opaque "abc" and rawQuery "x".
  if (!rest.starts_with('/')) {
    if (!scheme.empty()) {
      url.opaque.assign(rest);
      return {};
    }
    // Catches text such as "1a:b", whose start is no valid scheme; a colon after the first slash,
    // as in "a/b:c", is accepted.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  // Without a scheme, three leading slashes mean a plain path; with one, they mean an empty
  // authority followed by a path.
  if (rest.starts_with("//") && (!scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    // The path keeps its leading slash, and is empty when the authority runs to the end.
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    auto read = readAuthority(authority.substr(0, slash), url);
    if (!read) return read;
  }
  auto path = decode(rest, DecodeMode::plain);
  if (!path) return std::unexpected(path.error());
  // Decoding makes %2F and "/" look alike, so the written form is kept beside it for escapedPath.
  url.path = std::move(*path);
  url.rawPath.assign(rest);
  return {};
}

std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The keep list is asked first. With kQueryChars and spaceAsPlus, "a b/" becomes "a+b%2F".
    if (inSet(c, keep)) {
      out.push_back(static_cast<char>(c));
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// How much of the text an error may show.
enum class Quoting { withoutUserInfo, schemeOnly };

// The message never quotes a fragment (it may carry a whole key) nor, when the
// text may hold user information, anything past its scheme.
std::unexpected<Error> parseError(std::string_view beforeFragment, std::string_view whole,
                                  const DecodeFailure& failure, Quoting quoting) {
  // Searches the whole text, fragment included: a "#" inside a password pushes the "@" past the
  // cut.
  bool mayHoldUserInfo =
      whole.find('@') != std::string_view::npos || whole.find("%40") != std::string_view::npos;
  if (quoting == Quoting::schemeOnly || mayHoldUserInfo) {
    return makeError("parse " + quoted(shownKeyText(whole)) + ": " + failure.bare);
  }
  return makeError("parse " + quoted(beforeFragment) + ": " + failure.reason);
}

Result<Url> parseQuoting(std::string_view text, Quoting quoting) {
  Url url;
  auto hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  if (hash != std::string_view::npos) {
    // The fragment is decoded first, so a bad escape there is reported ahead of any fault in the
    // rest.
    auto fragment = decode(text.substr(hash + 1), DecodeMode::plain);
    if (!fragment) return parseError(rest, text, fragment.error(), quoting);
    url.fragment = std::move(*fragment);
    url.hasFragment = true;
  }
  auto read = readBeforeFragment(rest, url);
  if (!read) return parseError(rest, text, read.error(), quoting);
  return url;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  return parseQuoting(text, Quoting::withoutUserInfo);
}

Result<Url> parseKeyUrl(std::string_view text) {
  return parseQuoting(text, Quoting::schemeOnly);
}

Result<Url> parseUrlWithoutFragment(std::string_view text) {
  Url url;
  // A "#" stays in the path or query, but is still refused in a host because kHostChars lacks it.
  auto read = readBeforeFragment(text, url);
  if (!read) return parseError(text, text, read.error(), Quoting::withoutUserInfo);
  return url;
}

// Once a "@", "/", "?", "#" or white space inside a password has shifted a
// key's parts, any part past the scheme may hold a piece of it; no reading of
// the text can say which, so none is shown.
std::string shownKeyText(std::string_view text) {
  std::string_view scheme = schemeOf(text);
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  // out is so far an exact copy of the beginning of text, so its size is also the offset of what
  // follows the scheme.
  if (text.substr(out.size()).starts_with("//")) out.append("//");
  return out + "...";
}

// Finds where the authority ends and looks for an "@" from there on. "user@host/x" is clear;
// "us/er@host" is not, since its "@" follows the slash. Text without an "@" is clear.
bool serverPartIsClear(std::string_view afterSlashes) {
  auto end = std::find_if(afterSlashes.begin(), afterSlashes.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '/' || b == '?' || b == '#' || b == '|' || b <= 0x20 || b >= 0x7F;
  });
  return std::find(end, afterSlashes.end(), '@') == afterSlashes.end();
}

Result<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  auto out = decode(text, plusAsSpace ? DecodeMode::query : DecodeMode::plain);
  // Uses the wording without the offending piece, so the error repeats nothing of text.
  if (!out) return makeError(out.error().bare);
  return std::move(*out);
}

std::string escapeUserInfo(std::string_view text) {
  return escape(text, kUserChars);
}
std::string escapeHost(std::string_view text) {
  return escape(text, kHostChars);
}
std::string escapePath(std::string_view text) {
  return escape(text, kPathChars);
}
std::string escapeQueryValue(std::string_view text) {
  return escape(text, kQueryChars, true);
}

std::string escapedUserInfo(const Url& url) {
  if (!url.hasUser) return {};
  std::string out = escapeUserInfo(url.username);
  if (url.hasPassword) out.append(":").append(escapeUserInfo(url.password));
  return out;
}

std::string escapedPath(const Url& url) {
  // rawPath decides, and an empty one counts as fit to print, so code that sets path must set
  // rawPath too or gets an empty result. A written "/a b" fails the test because of its space and
  // prints as "/a%20b".
  bool asWritten = std::all_of(url.rawPath.begin(), url.rawPath.end(), [](char c) {
    return inSet(static_cast<unsigned char>(c), kWrittenPathChars);
  });
  return asWritten ? url.rawPath : escapePath(url.path);
}

std::string prefixValue(std::string_view rawQuery) {
  constexpr std::size_t kMaxPieces = 10000;
  // Pieces are counted as separators plus one; a query with more than 10000 gives an empty result
  // before anything is decoded.
  if (static_cast<std::size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&')) + 1 >
      kMaxPieces) {
    return {};
  }
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    // Moves on before the checks below, so each continue still makes progress.
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    auto eq = piece.find('=');
    auto name = decode(piece.substr(0, eq), DecodeMode::query);
    // The name is compared after decoding, so "pre%66ix" matches too.
    if (!name || *name != "prefix") continue;
    // A bare "prefix" or "prefix=" counts as found and gives an empty value, which ends the
    // search.
    auto value = decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1),
                        DecodeMode::query);
    // A value with a broken escape is passed over, and a later prefix may still be used.
    if (!value) continue;
    return std::move(*value);
  }
  return {};
}

std::string pluginValue(std::string_view rawQuery) {
  // The value's own options are separated by ";", which some keys leave
  // unescaped, so a piece with ";" counts here.
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    auto eq = piece.find('=');
    auto name = decode(piece.substr(0, eq), DecodeMode::query);
    // Unlike in prefixValue, a name without "=" does not count.
    if (!name || *name != "plugin" || eq == std::string_view::npos) continue;
    auto value = decode(piece.substr(eq + 1), DecodeMode::query);
    std::string raw(piece.substr(eq + 1));
    // A value that does not decode is used as written: "plugin=a%zz" gives "a%zz".
    if (!value) value = std::move(raw);
    // An empty value does not end the search, so "plugin=&plugin=x" gives "x".
    if (!value->empty()) return std::move(*value);
  }
  return {};
}

}  // namespace embrix
