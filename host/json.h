// The JSON reader and writer. Written by hand because the rules are exact:
// member names match case-folded, the later duplicate wins, invalid UTF-8 and
// lone surrogates read as U+FFFD, strings are written HTML-safe, and integers
// keep all 64 bits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/error.h"

namespace embrix::json {

// ---- Reading -------------------------------------------------------------

struct Value;
using Array = std::vector<Value>;
// Members in document order; duplicates are kept so each caller applies "later wins".
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // string: decoded UTF-8; number: the literal as written
  Array array;
  Object object;

  bool isNull() const { return kind == Kind::null; }
  bool isString() const { return kind == Kind::string; }
  bool isNumber() const { return kind == Kind::number; }
  bool isObject() const { return kind == Kind::object; }
  const char* kindName() const;  // "null", "bool", "number", "string", "array", "object"
};

// Exactly one JSON value (RFC 8259) with optional white space around it.
Result<Value> parse(std::string_view text);

// The same checks as parse, but arrays and objects below the top-level value
// are read and then dropped (kind kept, contents empty), and so are all
// members of a top-level array. For requests and records, whose fields are
// top-level members: hostile input cannot make the reader build a large tree.
Result<Value> parseTop(std::string_view text);

// True when a member name selects a field: equal bytes, or equal under Unicode
// simple case folding.
bool nameMatches(std::string_view member, std::string_view field);

// A number literal as a signed 64-bit integer: no fraction, no exponent, in range.
Result<std::int64_t> integerOf(const Value& v);

// ---- Writing -------------------------------------------------------------

// Reply objects: members kept in ascending byte order of their names, which is
// the order they are written in.
struct OutValue;
using OutObject = std::map<std::string, OutValue>;
struct OutValue {
  std::variant<std::string, bool, std::int64_t, std::vector<OutObject>> v;
  OutValue(std::string s) : v(std::move(s)) {}
  OutValue(const char* s) : v(std::string(s)) {}
  OutValue(bool b) : v(b) {}
  OutValue(std::int64_t i) : v(i) {}
  OutValue(int i) : v(std::int64_t{i}) {}
  OutValue(std::vector<OutObject> a) : v(std::move(a)) {}
};

// Appends `s` as a quoted JSON string: RFC 8259 escapes, \u00xx for other
// controls, <, >, & and U+2028/U+2029 as \u escapes, invalid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

// Compact encoding: no white space, no final line feed.
std::string encode(const OutObject& obj);

}  // namespace embrix::json
