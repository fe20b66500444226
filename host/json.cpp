/*
 * Reads JSON text into a Value tree and writes OutObject trees back as JSON. parse and parseTop
 * run the same recursive Reader over the text and differ only in whether the contents of nested
 * containers are kept; both check the syntax of the whole text. Numbers stay as their source text
 * until integerOf converts one. On the way out encode walks the object and passes names and string
 * values through appendString, which does the escaping.
 */
#include "host/json.h"

#include <charconv>

#include "host/unicode.h"

namespace embrix::json {

namespace {

// Deep enough for any real document, shallow enough that hostile nesting
// cannot exhaust the stack of the recursive reader.
constexpr int kMaxDepth = 512;
// Numbers quoted in errors are cut here so a huge literal cannot flood a log line.
constexpr std::size_t kMaxQuotedNumber = 40;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as it reads in an error: the character itself when it is printable
// ASCII, else its hexadecimal value.
std::string describeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b > 0x20 && b < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// Recursive descent over `text_` with one shared position. Methods return false on failure, with
// the reason in `error_`, and callers just pass the false up. Reading and storing are separate: a
// null `out` or a false `store` still checks the syntax but keeps nothing.
class Reader {
 public:
  Reader(std::string_view text, bool keepNested) : text_(text), keepNested_(keepNested) {}

  Result<Value> document() {
    Value v;
    skipSpace();
    if (!value(v, 0, true)) return std::unexpected(error_);
    skipSpace();
    // One value is the whole document, so "1 2" fails here at offset 2.
    if (pos_ < text_.size()) {
      fail("unexpected " + describeByte(text_[pos_]) + " after the value");
      return std::unexpected(error_);
    }
    return v;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skipSpace() {
    while (!atEnd() && isSpace(peek())) ++pos_;
  }

  bool fail(std::string what) {
    // The first failure wins, with its offset taken at that moment, so `pos_` must stand at the
    // offending byte when this is called.
    if (error_.message.empty())
      error_.message = "json: " + what + " at offset " + std::to_string(pos_);
    return false;
  }
  bool unexpected(std::string_view lookingFor) {
    if (atEnd()) return fail("unexpected end of input " + std::string(lookingFor));
    return fail("unexpected " + describeByte(peek()) + " " + std::string(lookingFor));
  }

  // Expects leading space to be skipped already. `depth` counts the containers around this value,
  // 0 for the document itself. The kind is set even when nothing is stored, so a dropped container
  // still shows as an array or object.
  bool value(Value& out, int depth, bool store) {
    if (atEnd()) return unexpected("looking for a value");
    switch (peek()) {
      case '{':
        return object(out, depth + 1, store);
      case '[':
        return array(out, depth + 1, store);
      case '"':
        out.kind = Value::Kind::string;
        return string(store ? &out.text : nullptr);
      case 't':
        out.kind = Value::Kind::boolean, out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Value::Kind::boolean, out.boolean = false;
        return literal("false");
      case 'n':
        out.kind = Value::Kind::null;
        return literal("null");
      // Anything else is tried as a number, which reports a stray character as "looking for a
      // value".
      default:
        out.kind = Value::Kind::number;
        return number(store ? &out.text : nullptr);
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (atEnd() || peek() != c) return unexpected("in a literal");
      ++pos_;
    }
    return true;
  }

  bool digits() {
    if (atEnd() || !isDigit(peek())) return unexpected("in a number");
    while (!atEnd() && isDigit(peek())) ++pos_;
    return true;
  }

  // Checks the JSON grammar and keeps the literal as text, so no digits are lost to rounding at
  // this stage.
  bool number(std::string* out) {
    const std::size_t start = pos_;
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd() || !isDigit(peek()))
      return unexpected(pos_ == start ? "looking for a value" : "in a number");
    // A leading zero stands alone: "01" ends after the 0, and the caller then fails on the 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      // Cannot fail, as a digit has just been seen.
      digits();
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    if (out) out->assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = atEnd() ? -1 : hexValue(peek());
      if (h < 0) return unexpected("in a \\u escape");
      // Each digit shifts in four bits: "00e9" gives 0xE9.
      out = (out << 4) | static_cast<char32_t>(h);
      ++pos_;
    }
    return true;
  }

  // After "\u": one code point, pairing surrogates; a lone one reads as U+FFFD.
  bool unicodeEscape(char32_t& rune) {
    if (!hex4(rune)) return false;
    // A low surrogate with no high one before it. The replacement lies outside the high range, so
    // the next line returns it.
    if (rune >= 0xDC00 && rune <= 0xDFFF) rune = unicode::kReplacement;
    if (rune < 0xD800 || rune > 0xDBFF) return true;
    // Looks ahead without moving `pos_`, which advances only when a full low surrogate follows.
    // Otherwise the main loop reads those characters again as ordinary text or as an escape of
    // their own.
    const std::string_view rest = text_.substr(pos_);
    if (rest.size() >= 6 && rest[0] == '\\' && rest[1] == 'u') {
      char32_t low = 0;
      for (int i = 2; i < 6; ++i) {
        const int h = hexValue(rest[i]);
        if (h < 0) break;
        low = (low << 4) | static_cast<char32_t>(h);
        if (i == 5 && low >= 0xDC00 && low <= 0xDFFF) {
          // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
          return true;
        }
      }
    }
    rune = unicode::kReplacement;  // the next escape, if any, is read on its own
    return true;
  }

  bool escape(std::string* out) {
    ++pos_;  // the backslash
    if (atEnd()) return unexpected("in a string escape");
    const char c = peek();
    ++pos_;
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        char32_t rune;
        if (!unicodeEscape(rune)) return false;
        if (out) unicode::appendUtf8(*out, rune);
        return true;
      }
      default:
        // Steps back so that the error names the unknown escape character and its offset, not the
        // byte after it.
        --pos_;
        return unexpected("in a string escape");
    }
    if (out) out->push_back(plain);
    return true;
  }

  // Appends the decoded content to `out`, or only checks it when `out` is null. Expects `pos_` on
  // the opening quotation mark and leaves it just past the closing one.
  bool string(std::string* out) {
    ++pos_;  // the opening quotation mark
    while (true) {
      // Copy plain ASCII in one go; only quotes, escapes, controls and
      // non-ASCII bytes need a closer look.
      const std::size_t start = pos_;
      while (!atEnd()) {
        const auto b = static_cast<unsigned char>(peek());
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++pos_;
      }
      if (out) out->append(text_.substr(start, pos_ - start));
      if (atEnd()) return unexpected("in a string");
      const auto b = static_cast<unsigned char>(peek());
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b == '\\') {
        if (!escape(out)) return false;
      } else if (b < 0x20) {
        return fail("control character " + describeByte(peek()) + " in a string");
      } else {
        // Valid non-ASCII text is copied byte for byte; an invalid sequence does not fail the
        // document but becomes U+FFFD.
        const unicode::Decoded d = unicode::decodeRune(text_.substr(pos_));
        if (out) {
          if (d.valid) {
            out->append(text_.substr(pos_, d.size));
          } else {
            unicode::appendUtf8(*out, unicode::kReplacement);
          }
        }
        pos_ += d.size;
      }
    }
  }

  bool enter(int depth) {
    // The outermost container has depth 1, so 512 levels pass and the 513th fails before any
    // further recursion.
    if (depth > kMaxDepth)
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    ++pos_;  // the opening bracket or brace
    skipSpace();
    return true;
  }

  bool array(Value& out, int depth, bool store) {
    out.kind = Value::Kind::array;
    if (!enter(depth)) return false;
    if (!atEnd() && peek() == ']') return ++pos_, true;
    // With parseTop even a top-level array comes back empty: its elements are checked and dropped.
    const bool keep = store && keepNested_;
    while (true) {
      Value element;
      if (!value(element, depth, keep)) return false;
      if (keep) out.array.push_back(std::move(element));
      skipSpace();
      if (atEnd()) return unexpected("after an array element");
      if (peek() == ']') return ++pos_, true;
      if (peek() != ',') return unexpected("after an array element");
      ++pos_;
      // No check for "]" follows a comma, so "[1,]" fails in value.
      skipSpace();
    }
  }

  bool object(Value& out, int depth, bool store) {
    out.kind = Value::Kind::object;
    if (!enter(depth)) return false;
    if (!atEnd() && peek() == '}') return ++pos_, true;
    // Members of the top-level object keep their scalar values even when
    // nested containers are dropped: that is what a request or record reads.
    const bool keepMembers = store && (keepNested_ || depth == 1);
    while (true) {
      if (atEnd() || peek() != '"') return unexpected("looking for a member name");
      std::string name;
      if (!string(keepMembers ? &name : nullptr)) return false;
      skipSpace();
      if (atEnd() || peek() != ':') return unexpected("after a member name");
      ++pos_;
      skipSpace();
      Value member;
      if (!value(member, depth, keepMembers)) return false;
      // Repeated names are all kept, in the order of the text; which one counts is up to whoever
      // walks the list.
      if (keepMembers) out.object.emplace_back(std::move(name), std::move(member));
      skipSpace();
      if (atEnd()) return unexpected("after an object member");
      if (peek() == '}') return ++pos_, true;
      if (peek() != ',') return unexpected("after an object member");
      ++pos_;
      skipSpace();
    }
  }

  std::string_view text_;
  bool keepNested_;
  std::size_t pos_ = 0;
  Error error_;
};

void appendEscape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  // Takes four hex digits from the top down, so it fits code points up to U+FFFF only; its callers
  // pass ASCII, U+2028 and U+2029.
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

// Declared ahead because appendObject and appendValue call each other.
void appendValue(std::string& out, const OutValue& value);

void appendObject(std::string& out, const OutObject& obj) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : obj) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, name);
    out.push_back(':');
    appendValue(out, value);
  }
  out.push_back('}');
}

void appendValue(std::string& out, const OutValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.v)) {
    appendString(out, *s);
  } else if (const auto* b = std::get_if<bool>(&value.v)) {
    out.append(*b ? "true" : "false");
  } else if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
    out.append(std::to_string(*i));
  } else {
    out.push_back('[');
    bool first = true;
    // The remaining case is a list of objects; std::get would throw if the variant held anything
    // else.
    for (const auto& element : std::get<std::vector<OutObject>>(value.v)) {
      if (!first) out.push_back(',');
      first = false;
      appendObject(out, element);
    }
    out.push_back(']');
  }
}

}  // namespace

const char* Value::kindName() const {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "bool";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return "value";
}

Result<Value> parse(std::string_view text) {
  return Reader(text, true).document();
}

Result<Value> parseTop(std::string_view text) {
  return Reader(text, false).document();
}

// Equal bytes match at once; otherwise the names are compared code point by code point after case
// folding, so "PID" matches "pid". Two indices are needed because characters that fold alike may
// differ in encoded length.
bool nameMatches(std::string_view member, std::string_view field) {
  if (member == field) return true;
  std::size_t i = 0, j = 0;
  while (i < member.size() && j < field.size()) {
    const unicode::Decoded a = unicode::decodeRune(member.substr(i));
    const unicode::Decoded b = unicode::decodeRune(field.substr(j));
    if (a.valid != b.valid) return false;
    // By now both are valid or both invalid; invalid bytes have no case and must be identical.
    if (a.valid ? unicode::simpleFold(a.rune) != unicode::simpleFold(b.rune)
                : member[i] != field[j])
      return false;
    i += a.size;
    j += b.size;
  }
  // Both must be used up, or a mere prefix would match.
  return i == member.size() && j == field.size();
}

Result<std::int64_t> integerOf(const Value& v) {
  if (!v.isNumber())
    return makeError(std::string("json: a ") + v.kindName() + " is not an integer");
  const std::string_view text = v.text;
  const std::string shown = text.size() > kMaxQuotedNumber
                                ? std::string(text.substr(0, kMaxQuotedNumber)) + "..."
                                : std::string(text);
  // Goes by the spelling, not the value: "1e3" and "2.0" are refused too. Without this check
  // from_chars would stop at the "." or "e" and the message would say "is not a number".
  if (text.find_first_of(".eE") != std::string_view::npos)
    return makeError("json: number " + shown + " is not an integer");
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // 9223372036854775808, one past the largest 64-bit value, ends here instead of wrapping.
  if (ec == std::errc::result_out_of_range)
    return makeError("json: number " + shown + " does not fit in 64 bits");
  if (ec != std::errc() || end != text.data() + text.size())
    return makeError("json: " + shown + " is not a number");
  return out;
}

// Appends `s` as a quoted JSON string. ASCII is handled byte by byte and the rest by code point;
// invalid UTF-8 turns into an escaped U+FFFD, so the output is valid whatever bytes come in.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          appendEscape(out, b);
          break;
        default:
          if (b < 0x20) {
            appendEscape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const unicode::Decoded d = unicode::decodeRune(s.substr(i));
    if (!d.valid) {
      out.append("\\ufffd");
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line and paragraph separators end a line in some script readers.
      appendEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

// Writes no spaces or line breaks, and members come in the order in which the object iterates.
std::string encode(const OutObject& obj) {
  std::string out;
  appendObject(out, obj);
  return out;
}

}  // namespace embrix::json
