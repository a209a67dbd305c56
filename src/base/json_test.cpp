#include "base/json.h"

#include <gtest/gtest.h>

namespace quorvane::json {
namespace {

TEST(JsonWrite, TrickyValues) {
  struct Case {
    Value in;
    std::string want;
  };
  Object nested{{"b", Value(Array{Value(1), Value(nullptr), Value(true)})}, {"a", Value(Object{})}};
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
  EXPECT_EQ(Write(v, Layout::kIndented), "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}");
}

TEST(JsonParse, RoundTripKeepsIntegersAndOrder) {
  auto v = Parse(R"({"z":1,"a":[1.5,-3,12345678901234567890],"m":{"k":"v"}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Write(*v), R"({"z":1,"a":[1.5,-3,12345678901234567890],"m":{"k":"v"}})");
  SortKeys(*v);
  EXPECT_EQ(Write(*v), R"({"a":[1.5,-3,12345678901234567890],"m":{"k":"v"},"z":1})");
}

TEST(JsonParse, Errors) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x"}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep).has_value());
}

TEST(JsonRead, LenientMembers) {
  auto v = Parse(R"({"Name":"loose","name":"exact","LIST":["a","b"],"n":null,"extra":{}})");
  ASSERT_TRUE(v.has_value());
  std::string name, other = "kept";
  std::vector<std::string> list;
  Reader r(*v);
  r.Str("name", name);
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
  Reader r(*v);
  r.Str("name", name);
  r.Str("dir", dir);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(dir, "x");  // filled as far as it went
}

}  // namespace
}  // namespace quorvane::json
