/*
 * Exercises the JSON reader and writer through tables of inputs and expected results. parse turns
 * text into a Value tree, parseTop does the same but leaves nested containers empty, and
 * nameMatches and integerOf interpret what was read. On the writing side appendString escapes one
 * string and encode a whole object. The closing random test sends the writer's output through the
 * reader, so both must agree on escapes and on how invalid UTF-8 is repaired.
 */
#include "host/json.h"

#include <gtest/gtest.h>

#include <random>

namespace embrix::json {
namespace {

using Kind = Value::Kind;

TEST(JsonParse, AcceptsOneValueWithSurroundingWhiteSpace) {
  struct Case {
    std::string_view text;
    Kind kind;
    // Numbers keep their literal, so 12345678901234567890123 survives with no digit lost and "-0"
    // keeps its sign. For kinds other than number and string this is empty.
    std::string_view stored;  // decoded string or number literal
  };
  const Case cases[] = {
      {"null", Kind::null, ""},
      {" \t\r\ntrue\n", Kind::boolean, ""},
      {"false", Kind::boolean, ""},
      {"0", Kind::number, "0"},
      {"-0", Kind::number, "-0"},
      {"12345678901234567890123", Kind::number, "12345678901234567890123"},
      {"-1.25e+10", Kind::number, "-1.25e+10"},
      {"1E-2", Kind::number, "1E-2"},
      {R"("")", Kind::string, ""},
      {R"("a\"b\\c\/d\b\f\n\r\t")", Kind::string, "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u00C9\u0000")", Kind::string, std::string_view("é\xc3\x89\0", 5)},
      {"\"é ✓ 😀\"", Kind::string, "é ✓ 😀"},
      {R"("\ud83d\ude00")", Kind::string, "😀"},
      {"[]", Kind::array, ""},
      {"[ 1 , [ ] , { } ]", Kind::array, ""},
      {R"({ "a" : 1 , "b" : [ true ] })", Kind::object, ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->kind, c.kind) << c.text;
    EXPECT_EQ(v->text, c.stored) << c.text;
  }
}

TEST(JsonParse, RejectsAnythingButOneValue) {
  const std::string_view cases[] = {
      "",           " ",
      "{",          "}",
      "[1,]",       "[,1]",
      "{\"a\":1,}", "{,}",
      "{\"a\" 1}",  "{a:1}",
      "{'a':1}",    "{\"a\":}",
      "[1 2]",      "1 2",
      "{}x",        "{} {}",
      "nul",        "tru",
      "True",       "NaN",
      "Infinity",   "-",
      "+1",         "01",
      "-01",        "1.",
      ".5",         "1e",
      "1e+",        "0x10",
      "\"abc",      "\"\\x\"",
      "\"\\u12\"",  "\"\\u12g4\"",
      "\"\\",       "\"a\nb\"",
      "\"\t\"",     "\xef\xbb\xbf{}",  // a byte order mark is not white space
      "\x0b{}",     "[\"a\"\"b\"]",
  };
  for (auto text : cases) {
    auto v = parse(text);
    EXPECT_FALSE(v) << "accepted: " << text;
    if (!v) {
      EXPECT_TRUE(v.error().message.starts_with("json: ")) << v.error().message;
    }
  }
}

TEST(JsonParse, RepairsInvalidUtf8AndLoneSurrogates) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string_view text;
    std::string decoded;
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a" + r + "b"},
      {"\"\xff\xfe\"", r + r},                  // each bad byte on its own
      {"\"\xc0\xaf\"", r + r},                  // overlong "/"
      {"\"\xed\xa0\x80\"", r + r + r},          // an encoded surrogate
      {"\"\xe2\x82\"", r + r},                  // cut short
      {"\"\xf4\x90\x80\x80\"", r + r + r + r},  // above U+10FFFF
      {"\"\x80"
       "abc\"",
       r + "abc"},
      {R"("\ud800")", r},
      {R"("\udc00x")", r + "x"},
      {R"("\ud800\u0041")", r + "A"},  // the next escape still counts
      {R"("\ud800\ud800\udc00")", r + "\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", r + r},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->text, c.decoded) << c.text;
  }
}

TEST(JsonParse, LimitsNestingWithoutExhaustingTheStack) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // 512 levels are the deepest accepted; this call and the next fix the limit from both sides.
  EXPECT_TRUE(parse(nested(512, '[', ']')));
  EXPECT_FALSE(parse(nested(513, '[', ']')));
  std::string objects;
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  objects += "1" + std::string(600, '}');
  EXPECT_FALSE(parse(objects));
  // 1048576 opening brackets with no end must fail on depth rather than on the missing close, so
  // the limit has to be applied while descending, before the stack can run out.
  auto hostile = parse(std::string(1 << 20, '['));
  ASSERT_FALSE(hostile);
  EXPECT_NE(hostile.error().message.find("nesting"), std::string::npos);
}

TEST(JsonParse, KeepsMembersInDocumentOrderWithDuplicates) {
  // "b" occurs twice and both entries are kept, giving 4 members; which duplicate counts is left
  // to the code that reads the object.
  auto v = parse(R"({"b":1,"a":"x","b":null,"c":{"d":[2]}})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->object.size(), 4u);
  EXPECT_EQ(v->object[0].first, "b");
  EXPECT_EQ(v->object[1].second.text, "x");
  EXPECT_TRUE(v->object[2].second.isNull());
  EXPECT_EQ(v->object[3].second.object[0].second.array[0].text, "2");
}

TEST(JsonParse, ParseTopDropsNestedContainersButChecksThem) {
  auto v = parseTop(R"({"cmd":"status","extra":[1,{"a":[2]}],"n":-3,"o":{"k":"v"}})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->object.size(), 4u);
  EXPECT_EQ(v->object[0].second.text, "status");
  EXPECT_EQ(v->object[1].second.kind, Kind::array);
  EXPECT_TRUE(v->object[1].second.array.empty());
  EXPECT_EQ(v->object[2].second.text, "-3");
  EXPECT_TRUE(v->object[3].second.object.empty());
  // Dropped content still has to be well formed and within the depth limit: the stray comma in
  // "extra" and the 600 nested arrays both fail.
  EXPECT_FALSE(parseTop(R"({"cmd":"status","extra":[1,}])"));
  EXPECT_FALSE(parseTop(std::string(600, '[') + std::string(600, ']')));
}

TEST(JsonNames, MatchExactlyOrUnderSimpleCaseFolding) {
  struct Case {
    std::string_view member, field;
    bool match;
  };
  // Member and field may differ in byte length and still match: KELVIN SIGN takes three bytes and
  // k one, so the comparison cannot go byte by byte. Invalid bytes match by being equal, hence
  // 0xff against 0xfe fails even after a k that folds.
  const Case cases[] = {
      {"cmd", "cmd", true},      {"CMD", "cmd", true},
      {"Cmd", "cmd", true},      {"fingerPRINT", "fingerprint", true},
      {"\u212aey", "key", true},                                 // KELVIN SIGN folds to k
      {"\u212aEY", "key", true}, {"\u017fTART", "start", true},  // LONG S folds to s
      {"ΣΑΣ", "σας", true},                                      // final sigma folds to sigma
      {"Éé", "éÉ", true},        {"ǅ", "ǆ", true},               // title case
      {"ẞ", "ß", true},          {"\xff", "\xff", true},         // equal bytes, even when invalid
      {"cmd ", "cmd", false},    {"cm", "cmd", false},
      {"cmdx", "cmd", false},    {"", "cmd", false},
      {"İ", "i", false},   // only a full (Turkic) folding pairs these
      {"ss", "ß", false},  // full folding only
      {"\xff", "\xfe", false},   {"k\xff", "K\xfe", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nameMatches(c.member, c.field), c.match) << c.member << " vs " << c.field;
}

TEST(JsonIntegers, AcceptOnlyIntegralLiteralsInRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  // The form decides, not the value: 1e3 is a whole number yet is refused for its exponent, as 1.0
  // is for its point. 9223372036854775808 is out of range but fits with a minus sign, as the
  // negative range reaches one further.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"100000000000000000000000000000000000000000000000000", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"-1E0", std::nullopt},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto i = integerOf(*v);
    if (c.value) {
      ASSERT_TRUE(i) << c.text << ": " << i.error().message;
      EXPECT_EQ(*i, *c.value);
    } else {
      EXPECT_FALSE(i) << c.text;
    }
  }
  // Parsing succeeds because the reader keeps the literal and sets no range; the failure comes
  // from integerOf.
  auto huge = parse(std::string(100000, '9'));
  ASSERT_TRUE(huge);
  auto err = integerOf(*huge);
  ASSERT_FALSE(err);
  EXPECT_LT(err.error().message.size(), 120u);  // the literal is cut in the text
}

TEST(JsonWrite, EscapesStringsHtmlSafe) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"/", R"("/")"},
      {"\u2028\u2029\u2027", "\"\\u2028\\u2029\u2027\""},
      {"é😀", "\"é😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, EncodesObjectsCompactInByteOrder) {
  OutObject nested{{"b", 2}, {"a", "x"}};
  // The members are listed out of order; encode must sort them by byte value. Z (0x5a) comes
  // before the small letters, and é, which starts with 0xc3, after them.
  OutObject reply{{"ok", true},
                  {"serverHost", "h"},
                  {"running", std::vector<OutObject>{nested, OutObject{}}},
                  {"Z", false},
                  {"min", std::int64_t{INT64_MIN}},
                  {"é", -1},
                  {"error", "e"}};
  EXPECT_EQ(encode(reply), R"({"Z":false,"error":"e","min":-9223372036854775808,"ok":true,)"
                           R"("running":[{"a":"x","b":2},{}],"serverHost":"h","é":-1})");
  EXPECT_EQ(encode({}), "{}");
}

// Whatever bytes a text holds, writing it and reading it back gives the
// text with each byte that is not valid UTF-8 replaced by U+FFFD. No piece
// below starts with a continuation byte, so pieces never join into a rune.
TEST(JsonWrite, RoundTripsArbitraryBytes) {
  struct Piece {
    std::string bytes;
    // How many U+FFFD the piece turns into, one per byte: "\xf0\x9f" gives 2.
    int invalidBytes;
  };
  const Piece pieces[] = {
      {"a", 0},
      {"\"", 0},
      {"\\", 0},
      {"<", 0},
      {"&", 0},
      {"\n", 0},
      {std::string(1, '\0'), 0},
      {"\x1f", 0},
      {"\x7f", 0},
      {"/", 0},
      {"u", 0},
      {"é", 0},
      {"\u2028", 0},
      {"😀", 0},
      {"\xef\xbf\xbd", 0},
      {"\xff", 1},
      {"\xc3", 1},
      {"\xf0\x9f", 2},
      {"\xed\xa0\x80", 3},
  };
  const std::string replacement = "\xef\xbf\xbd";
  // The fixed seed gives the same 3000 texts on each run, so a failure can be repeated.
  std::mt19937 rng(20260217);
  for (int round = 0; round < 3000; ++round) {
    std::string raw, expected;
    // From 0 to 9 pieces, so the empty string can come up too.
    const int len = static_cast<int>(rng() % 10);
    for (int i = 0; i < len; ++i) {
      const Piece& p = pieces[rng() % std::size(pieces)];
      raw += p.bytes;
      if (p.invalidBytes == 0) {
        expected += p.bytes;
      } else {
        for (int k = 0; k < p.invalidBytes; ++k) expected += replacement;
      }
    }
    std::string encoded;
    appendString(encoded, raw);
    auto back = parse(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(back->text, expected) << encoded;
  }
}

}  // namespace
}  // namespace embrix::json
