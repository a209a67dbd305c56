/*
 * Pins the exact behaviour of the JSON library: values are written and compared as text, and texts
 * are parsed and then inspected or written again. Two readers are held to the same grammar: Parse,
 * which builds a whole tree, and ParseShallow, which describes the top level and only checks what
 * lies deeper. Reader then copies members of a parsed object into plain variables. Expected texts
 * are compared byte for byte, so a change in escaping, number form or member order fails here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace quorvane::json {
namespace {

TEST(JsonWrite, TrickyValues) {
  struct Case {
    Value in;
    std::string want;
  };
  // An Object keeps insertion order: b goes in before a, and the text expected below has them in
  // that order.
  Object nested{{"b", Value(Array{Value(1), Value(nullptr), Value(true)})}, {"a", Value(Object{})}};
  // Besides quotes, backslashes and controls, the writer escapes <, >, & and U+2028, while other
  // non-ASCII text stays as it is. The large integers would lose digits on a detour through
  // double: 9007199254740993 is 2^53+1 and 18446744073709551615 is 2^64-1. A double with a whole
  // value is written without a fraction, so 1.0 gives 1.
  Case cases[] = {
      {Value("a\"b\\c\n\t\r\x01"), R"("a\"b\\c\n\t\r\u0001")"},
      {Value("<script>&"), R"("\u003cscript\u003e\u0026")"},
      {Value("Grüße ✓"), "\"Grüße ✓\""},
      {Value("\xE2\x80\xA8"), R"("\u2028")"},
      {Value(9007199254740993LL), "9007199254740993"},
      {Value(18446744073709551615ULL), "18446744073709551615"},
      {Value(-42), "-42"},
      {Value(0.1), "0.1"},
      {Value(1.0), "1"},
      {Value(1e21), "1e+21"},
      {Value(123456789.125), "123456789.125"},
      {Value(1e-7), "1e-07"},
      {Value(nested), R"({"b":[1,null,true],"a":{}})"},
      {Value(Array{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.in), c.want);
}

TEST(JsonWrite, IndentedTwoSpaces) {
  Value v = Value::MakeObject();
  v.Set("name", "x");
  v.Set("list", Value(Array{Value(1), Value(2)}));
  v.Set("empty", Value::MakeObject());
  // An empty object stays {} even when indented, each array element gets its own line, and no
  // newline ends the text.
  EXPECT_EQ(Write(v, Layout::kIndented), "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}");
}

TEST(JsonParse, RoundTripKeepsIntegersAndOrder) {
  // 12345678901234567890 lies above INT64_MAX (about 9.22e18) but below 2^64, so it survives the
  // round trip as an unsigned integer; a double would lose its last digits.
  auto v = Parse(R"({"z":1,"a":[1.5,-3,12345678901234567890],"m":{"k":"v"}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Write(*v), R"({"z":1,"a":[1.5,-3,12345678901234567890],"m":{"k":"v"}})");
  // Sorting works in place: z moves behind a and m, while the array elements keep their order.
  SortKeys(*v);
  EXPECT_EQ(Write(*v), R"({"a":[1.5,-3,12345678901234567890],"m":{"k":"v"},"z":1})");
}

TEST(JsonParse, Errors) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x"}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
  // Nesting this deep must come back as an ordinary error; a parser that recursed without a limit
  // could run out of stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep).has_value());
}

TEST(JsonParse, StringsDecodeLenientlyGrammarStaysStrict) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  // Texts that other writers produce when they cut a string, or that a tool passes through.
  const std::vector<Case> cases = {
      {R"("trunc \ud83d")", "trunc " + fffd},                    // a high surrogate at the end
      {R"("\ud83d\u0041")", fffd + "A"},                           // not followed by its low half
      {R"("\ude00x")", fffd + "x"},                                // a low half alone
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                   // a pair
      {"\"caf\xE9\"", "caf" + fffd},                               // Latin-1 byte
      {"\"\xC0\xAF\"", fffd + fffd},                               // overlong
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},                    // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},         // beyond U+10FFFF
      {"\"\xE2\x82\"", fffd + fffd},                               // cut sequence
      {"\"Gr\xC3\xBC\xC3\x9F\xE2\x9C\x93\"", "Gr\xC3\xBC\xC3\x9F\xE2\x9C\x93"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v && v->is_string()) << c.in << ": " << (v ? "" : v.error().message());
    EXPECT_EQ(v->as_string(), c.want) << c.in;
    // Where the lenient result holds a replacement character, ParseStrict must have refused the
    // same text; for the other cases this line demands nothing.
    EXPECT_FALSE(ParseStrict(c.in) && c.want.find(fffd) != std::string::npos) << c.in;
  }
  // Only white space may follow the document: a NUL is not the end of the input.
  for (const std::string& bad : {std::string("{\"a\":1}\0", 8), std::string("{}\0\"x", 5), std::string("1 2"),
                                std::string("{} {}"), std::string("\"a\"\x0c"), std::string("\xEF\xBB\xBF{}"),
                                std::string("{\"a\":\"b\x01\"}"), std::string("\"\\x\""), std::string("\"\\u12\""),
                                std::string("01"), std::string("1."), std::string("-"), std::string("[1,]")}) {
    EXPECT_FALSE(Parse(bad)) << testing::PrintToString(bad);
    // Both parsers must refuse the same texts, so that their grammars can't drift apart.
    EXPECT_FALSE(ParseShallow(bad)) << testing::PrintToString(bad);
  }
  // All four JSON white space characters may follow the document; the form feed in the list above
  // may not.
  EXPECT_TRUE(Parse(" {\"a\":1}\r\n\t "));
}

TEST(JsonParse, NumbersAndRepeatedNames) {
  // Elements 2 to 6 sit at the edges of the integer types: INT64_MAX and INT64_MIN still fit, 2^63
  // needs the unsigned kind, and 2^64 and INT64_MIN-1 become doubles. Elements 7 to 9 leave the
  // range of double: 1e400 gives infinity and 1e-400 gives zero.
  auto v = Parse(R"([0,-0,9223372036854775807,-9223372036854775808,9223372036854775808,)"
                 R"(18446744073709551616,-9223372036854775809,1e400,-1e400,1e-400,2.5E+3])");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  EXPECT_EQ(a[2].kind(), Kind::kInt);
  EXPECT_EQ(a[3].as_int(), INT64_MIN);
  EXPECT_EQ(a[4].kind(), Kind::kUint);
  EXPECT_EQ(a[5].kind(), Kind::kDouble);
  EXPECT_EQ(a[6].kind(), Kind::kDouble);
  EXPECT_TRUE(std::isinf(a[7].as_double()) && a[7].as_double() > 0);
  EXPECT_TRUE(std::isinf(a[8].as_double()) && a[8].as_double() < 0);
  EXPECT_EQ(a[9].as_double(), 0.0);
  EXPECT_EQ(a[10].as_double(), 2500.0);
  // Doubles beyond int64_t saturate (found by fuzzing state.json: converting them was
  // undefined).
  EXPECT_EQ(a[5].as_int(), INT64_MAX);
  EXPECT_EQ(a[6].as_int(), INT64_MIN);
  EXPECT_EQ(a[7].as_int(), INT64_MAX);
  EXPECT_EQ(a[8].as_int(), INT64_MIN);
  EXPECT_EQ(a[10].as_int(), 2500);

  // A repeated name keeps its first place and its last value, in small and large objects.
  std::string big = "{";
  // These are 40 distinct names, k0 to k39. The next line repeats two of them, so 42 members in
  // the text must yield 40.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += R"("k3":"again","k30":"again"})";
  auto o = Parse(big);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->as_object().size(), 40u);
  EXPECT_EQ(o->as_object()[3].second, Value("again"));
  EXPECT_EQ(o->as_object()[30].second, Value("again"));
  EXPECT_EQ(Write(*Parse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

TEST(JsonParse, ShallowSkipsNestingAtAnyDepth) {
  // The brackets are balanced, unlike in the Errors test, so depth alone makes Parse refuse the
  // document below.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string doc = R"({"tool_input":{"x":)" + deep + R"(},"Name":"loose","name":"first","name":"last",)"
                    R"("list":["a",{"b":[1]},"c"],"n":-1.5e3,"t":true,"z":null})";
  EXPECT_FALSE(Parse(doc)) << "a tree that deep is refused";
  auto s = ParseShallow(doc);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->kind, Kind::kObject);
  // Unlike Parse, the shallow form keeps repeated names as separate members: tool_input, Name,
  // name twice, list, n, t and z make 8.
  ASSERT_EQ(s->members.size(), 8u);
  EXPECT_EQ(s->Find("tool_input")->kind, Kind::kObject);
  // An exact name wins, and its last occurrence counts. Without an exact match, as for NAME, case
  // is ignored and Name, the first such member, is found.
  EXPECT_EQ(s->Find("name")->text, "last");
  EXPECT_EQ(s->Find("NAME")->text, "loose");
  // Only the strings directly in the array are collected; the object between them is left out and
  // makes strings_only false.
  EXPECT_EQ(s->Find("list")->list, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(s->Find("list")->strings_only);
  EXPECT_EQ(s->Find("n")->kind, Kind::kDouble);
  EXPECT_EQ(s->Find("t")->kind, Kind::kBool);
  EXPECT_EQ(s->Find("missing"), nullptr);
  // Skipped parts are still checked.
  for (const std::string& bad : {std::string(R"({"a":[[1,]]})"), std::string(R"({"a":{"b" 1}})"),
                                std::string(R"({"a":[[[}]]]})"), std::string(R"({"a":[)") + std::string(1000, '['),
                                std::string(R"({"a":{"b":"\q"}})")}) {
    EXPECT_FALSE(ParseShallow(bad)) << bad;
  }
  auto top = ParseShallow(deep);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->kind, Kind::kArray);
  EXPECT_TRUE(top->members.empty());
}

TEST(JsonRead, LenientMembers) {
  // Name stands before name, so a lookup that took the first match regardless of case would
  // wrongly give loose.
  auto v = Parse(R"({"Name":"loose","name":"exact","LIST":["a","b"],"n":null,"extra":{}})");
  ASSERT_TRUE(v.has_value());
  std::string name, other = "kept";
  std::vector<std::string> list;
  Reader r(*v);
  r.Str("name", name);
  // A null counts as absent: the variable keeps its earlier value and the record stays readable.
  r.Str("n", other);
  r.StrList("list", list);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(other, "kept");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

  auto only_loose = Parse(R"({"NAME":"loose"})");
  std::string n2;
  Reader(*only_loose).Str("name", n2);
  EXPECT_EQ(n2, "loose");
}

TEST(JsonRead, TypeMismatchMakesRecordUnreadable) {
  auto v = Parse(R"({"name":5,"dir":"x"})");
  std::string name, dir;
  // The number under name marks the whole Reader as failed, yet later calls still fill their
  // variables, so only ok() tells whether the record can be used.
  Reader r(*v);
  r.Str("name", name);
  r.Str("dir", dir);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(dir, "x");  // filled as far as it went
}

}  // namespace
}  // namespace quorvane::json
