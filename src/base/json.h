// The program's JSON: a small DOM, a lenient reader and the writer with the house rules
// (compact or two-space indent, "<" ">" "&" as \u003c \u003e \u0026, integers stay
// integers, floats in shortest round-trip form). Objects keep their members in insertion
// order: records are built in declared order; maps are built from sorted containers (or
// sorted with SortKeys) so that their keys come out ascending.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quorvane::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  static Value MakeObject() { return Value(Object{}); }
  static Value MakeArray() { return Value(Array{}); }
  static Value FromMap(const std::map<std::string, std::string>& m);
  static Value FromList(const std::vector<std::string>& l);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_number() const { return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kDouble; }
  bool is_integer() const { return kind() == Kind::kInt || kind() == Kind::kUint; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  int64_t as_int() const;   // any number, converted
  double as_double() const; // any number, converted
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup in the program's lenient way: the exact name first, else the first member
  // whose name matches regardless of letter case. nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  // Exact member lookup.
  const Value* FindExact(std::string_view key) const;
  Value* FindExact(std::string_view key);
  // Sets (replacing an exact match in place, else appending) and gives the member.
  Value& Set(std::string_view key, Value v);
  bool Erase(std::string_view key);  // exact name
  void Push(Value v) { as_array().push_back(std::move(v)); }
  // Text of a string member found leniently; "" when absent or not a string.
  std::string GetString(std::string_view key) const;

  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Decoding, leniently: invalid UTF-8 and lone surrogates in strings become U+FFFD. Strict
// about the grammar: only white space may follow the document. Nesting deeper than 512
// levels is refused (the tree is built recursively). The error text is the reader's,
// e.g. "json: syntax error at byte 3: ...".
Result<Value> Parse(std::string_view text);
// The same, refusing invalid UTF-8 and lone surrogates: for checking what we write for
// programs that read strictly.
Result<Value> ParseStrict(std::string_view text);

// A document read one level deep, for readers that want a few members of a large or deeply
// nested record: every member's name and kind, the text of string members and the string
// elements of lists; nested objects and other elements are checked and skipped, at any
// depth. A document that is not an object has no members.
struct Shallow {
  struct Member {
    std::string name;
    Kind kind = Kind::kNull;
    std::string text;               // a string member's decoded text
    std::vector<std::string> list;  // a list member's string elements
    bool strings_only = true;       // whether the list held strings only
  };
  Kind kind = Kind::kNull;
  std::vector<Member> members;
  // Lenient lookup as Value::Find: an exact name first (its last occurrence, as Parse
  // keeps it), else the first name that matches regardless of letter case.
  const Member* Find(std::string_view key) const;
};
Result<Shallow> ParseShallow(std::string_view text);

enum class Layout { kCompact, kIndented };
// Encoding: keys in the order the object holds them.
std::string Write(const Value& v, Layout layout = Layout::kCompact);
// Sorts every object's members by key, recursively (for documents that are maps).
void SortKeys(Value& v);

// Lenient record reading: each getter leaves `out` untouched when the member is absent or
// null, and records a type error (the record is then unreadable) when the member has
// another type. Errors keep the first one seen.
class Reader {
 public:
  explicit Reader(const Value& obj);
  void Str(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Bool(std::string_view key, bool& out);
  void StrList(std::string_view key, std::vector<std::string>& out);
  void StrMap(std::string_view key, std::map<std::string, std::string>& out);
  const Value* Raw(std::string_view key) const;
  bool ok() const { return err_.empty(); }
  Status status() const;

 private:
  void typeError(std::string_view key, const char* want);
  const Value* obj_;
  std::string err_;
};

}  // namespace quorvane::json
