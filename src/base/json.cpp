#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "base/text.h"

namespace quorvane::json {

Value Value::FromMap(const std::map<std::string, std::string>& m) {
  Object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o.emplace_back(k, Value(v));
  return Value(std::move(o));
}

Value Value::FromList(const std::vector<std::string>& l) {
  Array a(l.begin(), l.end());
  return Value(std::move(a));
}

int64_t Value::as_int() const {
  switch (kind()) {
    case Kind::kInt: return std::get<int64_t>(v_);
    case Kind::kUint: return static_cast<int64_t>(std::get<uint64_t>(v_));
    case Kind::kDouble: {
      // Converting a double beyond int64_t's range is undefined: such numbers saturate.
      double d = std::get<double>(v_);
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775808.0) return INT64_MAX;
      if (d < -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    default: return 0;
  }
}

double Value::as_double() const {
  switch (kind()) {
    case Kind::kInt: return static_cast<double>(std::get<int64_t>(v_));
    case Kind::kUint: return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::kDouble: return std::get<double>(v_);
    default: return 0;
  }
}

const Value* Value::FindExact(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::FindExact(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->FindExact(key));
}

const Value* Value::Find(std::string_view key) const {
  if (const Value* v = FindExact(key)) return v;
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (text::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

Value& Value::Set(std::string_view key, Value v) {
  if (Value* old = FindExact(key)) {
    *old = std::move(v);
    return *old;
  }
  auto& o = as_object();
  o.emplace_back(std::string(key), std::move(v));
  return o.back().second;
}

bool Value::Erase(std::string_view key) {
  if (!is_object()) return false;
  auto& o = as_object();
  auto it = std::find_if(o.begin(), o.end(), [&](const Member& m) { return m.first == key; });
  if (it == o.end()) return false;
  o.erase(it);
  return true;
}

std::string Value::GetString(std::string_view key) const {
  const Value* v = Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

bool Value::operator==(const Value& o) const {
  if (is_number() && o.is_number()) {
    if (is_integer() && o.is_integer()) {
      if (kind() == o.kind()) return v_ == o.v_;
      // one signed, one unsigned: equal only when both are non-negative and the same
      int64_t a = as_int(), b = o.as_int();
      return a >= 0 && b >= 0 && a == b;
    }
    return as_double() == o.as_double();
  }
  return v_ == o.v_;
}

namespace {

// The reader. Lenient where the program's rule is (invalid UTF-8 and lone surrogates decode
// as U+FFFD), strict about the grammar: anything after the document other than white
// space, NUL included, is an error.
class Lexer {
 public:
  explicit Lexer(std::string_view t, bool strict_utf8 = false) : t_(t), strict_(strict_utf8) {}

  size_t pos() const { return i_; }
  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }
  bool fail(std::string_view what) {
    if (err_.empty()) err_ = "json: syntax error at byte " + std::to_string(i_ + 1) + ": " + std::string(what);
    return false;
  }

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool atEnd() const { return i_ >= t_.size(); }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  bool eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // The end of the document: only white space may follow.
  bool finish() {
    ws();
    return atEnd() || fail("unexpected bytes after the document");
  }

  // Past the bytes from i on that need no look (not '"', '\\', a control or a non-ASCII
  // byte), eight at a time; it may stop early, the byte loop after it decides.
  size_t plainRun(size_t i) const {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto has = [](uint64_t w, uint64_t b) {
      uint64_t x = w ^ (kOnes * b);
      return (x - kOnes) & ~x & kHigh;
    };
    while (t_.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, t_.data() + i, 8);
      if ((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has(w, '"') | has(w, '\\')) break;
      i += 8;
    }
    return i;
  }

  // A string at the current position; decoded into out when out is not null.
  bool string(std::string* out) {
    if (!eat('"')) return fail("expected a string");
    while (true) {
      size_t run = i_;
      i_ = plainRun(i_);
      while (i_ < t_.size()) {
        unsigned char c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (out != nullptr) out->append(t_.data() + run, i_ - run);
      if (i_ >= t_.size()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c >= 0x80) {
        size_t n = utf8Length(t_.substr(i_));
        if (n == 0 && strict_) return fail("invalid UTF-8 in a string");
        if (out != nullptr) {
          if (n == 0) {
            *out += kReplacement;
          } else {
            out->append(t_.data() + i_, n);
          }
        }
        i_ += n == 0 ? 1 : n;
        continue;
      }
      ++i_;  // the backslash
      if (i_ >= t_.size()) return fail("unterminated string");
      char e = t_[i_++];
      switch (e) {
        case '"': case '\\': case '/':
          if (out != nullptr) *out += e;
          break;
        case 'b': if (out != nullptr) *out += '\b'; break;
        case 'f': if (out != nullptr) *out += '\f'; break;
        case 'n': if (out != nullptr) *out += '\n'; break;
        case 'r': if (out != nullptr) *out += '\r'; break;
        case 't': if (out != nullptr) *out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
            size_t save = i_;
            i_ += 2;
            uint32_t lo = 0;
            if (!hex4(&lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;  // the next escape stands on its own
            }
          }
          // A surrogate left alone (a string cut inside a pair) is no character.
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict_) return fail("lone surrogate in a string");
            cp = 0xFFFD;
          }
          if (out != nullptr) text::AppendUTF8(*out, cp);
          break;
        }
        default: return fail("invalid escape in a string");
      }
    }
  }

  // A number at the current position, checked against the grammar; its value goes to out
  // when out is not null.
  bool number(Value* out) {
    size_t start = i_;
    bool neg = eat('-');
    if (eat('0')) {
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    bool integer = true;
    if (eat('.')) {
      integer = false;
      if (digits() == 0) return fail("invalid number");
    }
    bool negExp = false;
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++i_;
      if (peek() == '+' || peek() == '-') negExp = t_[i_++] == '-';
      if (digits() == 0) return fail("invalid number");
    }
    if (out == nullptr) return true;
    const char* b = t_.data() + start;
    const char* e = t_.data() + i_;
    if (integer) {
      if (neg) {
        int64_t v;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
          *out = Value(static_cast<long long>(v));
          return true;
        }
      } else {
        uint64_t v;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) {
          if (v <= static_cast<uint64_t>(INT64_MAX)) {
            *out = Value(static_cast<long long>(v));
          } else {
            *out = Value(static_cast<unsigned long long>(v));
          }
          return true;
        }
      }
      // too large for 64 bits: a float, as other readers do
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      d = negExp ? 0.0 : HUGE_VAL;
      if (neg) d = -d;
    }
    *out = Value(d);
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return fail("invalid literal");
    i_ += word.size();
    return true;
  }

  // Checks one value of any depth without building it: no recursion, so no depth limit.
  bool skip() {
    std::vector<bool> open;  // true for an object
    while (true) {
      ws();
      char c = peek();
      if (c == '{' || c == '[') {
        ++i_;
        ws();
        if (eat(c == '{' ? '}' : ']')) {
          if (!afterValue(open)) return !failed();
          continue;
        }
        open.push_back(c == '{');
        if (c == '{' && !memberName(nullptr)) return false;
        continue;
      }
      if (!scalar(nullptr)) return false;
      if (!afterValue(open)) return !failed();
    }
  }

  // Builds one value; nesting beyond the limit is refused instead of recursing the stack away.
  bool value(Value& out, int depth) {
    ws();
    char c = peek();
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return fail("nesting deeper than 512 levels");
      ++i_;
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    return scalar(&out);
  }

  // "name" and the colon after it.
  bool memberName(std::string* name) {
    ws();
    if (!string(name)) return false;
    ws();
    return eat(':') || fail("expected ':'");
  }

  static constexpr int kMaxDepth = 512;

 private:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

  // After a value inside containers: closes what ends and moves to the next member or
  // element. False when the outermost value has ended (or on an error).
  bool afterValue(std::vector<bool>& open) {
    while (!open.empty()) {
      ws();
      if (eat(',')) {
        if (open.back() && !memberName(nullptr)) return false;
        return true;
      }
      if (!eat(open.back() ? '}' : ']')) return fail(open.back() ? "expected ',' or '}'" : "expected ',' or ']'");
      open.pop_back();
    }
    return false;
  }

  bool scalar(Value* out) {
    ws();
    char c = peek();
    if (c == '"') {
      if (out == nullptr) return string(nullptr);
      std::string s;
      if (!string(&s)) return false;
      *out = Value(std::move(s));
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    if (c == 't') {
      if (out != nullptr) *out = Value(true);
      return literal("true");
    }
    if (c == 'f') {
      if (out != nullptr) *out = Value(false);
      return literal("false");
    }
    if (c == 'n') {
      if (out != nullptr) *out = Value();
      return literal("null");
    }
    return fail(atEnd() ? "unexpected end of input" : "unexpected character");
  }

  bool object(Value& out, int depth) {
    Object o;
    std::unordered_map<std::string, size_t> index;  // only for large objects
    ws();
    if (!eat('}')) {
      while (true) {
        std::string name;
        if (!memberName(&name)) return false;
        Value v;
        if (!value(v, depth)) return false;
        // A repeated name keeps its first place and its last value.
        size_t at = o.size();
        if (o.size() < 16) {
          for (size_t k = 0; k < o.size(); ++k) {
            if (o[k].first == name) at = k;
          }
        } else {
          if (index.empty()) {
            for (size_t k = 0; k < o.size(); ++k) index.emplace(o[k].first, k);
          }
          if (auto it = index.find(name); it != index.end()) at = it->second;
        }
        if (at < o.size()) {
          o[at].second = std::move(v);
        } else {
          if (!index.empty() || o.size() + 1 > 16) index.emplace(name, o.size());
          o.emplace_back(std::move(name), std::move(v));
        }
        ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return fail("expected ',' or '}'");
      }
    }
    out = Value(std::move(o));
    return true;
  }

  bool array(Value& out, int depth) {
    Array a;
    ws();
    if (!eat(']')) {
      while (true) {
        Value v;
        if (!value(v, depth)) return false;
        a.push_back(std::move(v));
        ws();
        if (eat(',')) continue;
        if (eat(']')) break;
        return fail("expected ',' or ']'");
      }
    }
    out = Value(std::move(a));
    return true;
  }

  size_t digits() {
    size_t n = 0;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_, ++n;
    return n;
  }

  bool hex4(uint32_t* cp) {
    if (i_ + 4 > t_.size()) return fail("invalid \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = t_[i_ + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else return fail("invalid \\u escape");
    }
    i_ += 4;
    *cp = v;
    return true;
  }

  // Length of the valid UTF-8 sequence at the start of s, 0 when it is not one.
  static size_t utf8Length(std::string_view s) {
    auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned c = b(0);
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      unsigned c1 = b(1);
      if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
      if (c == 0xED && c1 >= 0xA0) return 0;  // a surrogate
      return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      unsigned c1 = b(1);
      if (c == 0xF0 && c1 < 0x90) return 0;
      if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
      return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  std::string_view t_;
  bool strict_;
  size_t i_ = 0;
  std::string err_;
};

}  // namespace

Result<Value> ParseStrict(std::string_view text) {
  Lexer lx(text, /*strict_utf8=*/true);
  Value v;
  if (!lx.value(v, 0) || !lx.finish()) return Fail(lx.error());
  return v;
}

Result<Value> Parse(std::string_view text) {
  Lexer lx(text);
  Value v;
  if (!lx.value(v, 0) || !lx.finish()) return Fail(lx.error());
  return v;
}

const Shallow::Member* Shallow::Find(std::string_view key) const {
  const Member* exact = nullptr;
  for (const auto& m : members) {
    if (m.name == key) exact = &m;  // a repeated name: its last value, as in Parse
  }
  if (exact != nullptr) return exact;
  for (const auto& m : members) {
    if (text::EqualFold(m.name, key)) return &m;
  }
  return nullptr;
}

Result<Shallow> ParseShallow(std::string_view text) {
  Lexer lx(text);
  Shallow out;
  lx.ws();
  if (lx.peek() != '{') {
    Value v;
    // Scalars are read as they are; a nested value only needs to be well formed.
    if (lx.peek() == '[') {
      if (!lx.skip()) return Fail(lx.error());
      out.kind = Kind::kArray;
    } else {
      if (!lx.value(v, 0)) return Fail(lx.error());
      out.kind = v.kind();
    }
    if (!lx.finish()) return Fail(lx.error());
    return out;
  }
  out.kind = Kind::kObject;
  lx.eat('{');
  lx.ws();
  if (!lx.eat('}')) {
    while (true) {
      Shallow::Member m;
      if (!lx.memberName(&m.name)) return Fail(lx.error());
      lx.ws();
      char c = lx.peek();
      if (c == '{') {
        if (!lx.skip()) return Fail(lx.error());
        m.kind = Kind::kObject;
      } else if (c == '[') {
        m.kind = Kind::kArray;
        lx.eat('[');
        lx.ws();
        if (!lx.eat(']')) {
          while (true) {
            lx.ws();
            if (lx.peek() == '"') {
              std::string s;
              if (!lx.string(&s)) return Fail(lx.error());
              m.list.push_back(std::move(s));
            } else {
              if (!lx.skip()) return Fail(lx.error());
              m.strings_only = false;
            }
            lx.ws();
            if (lx.eat(',')) continue;
            if (lx.eat(']')) break;
            lx.fail("expected ',' or ']'");
            return Fail(lx.error());
          }
        }
      } else if (c == '"') {
        m.kind = Kind::kString;
        if (!lx.string(&m.text)) return Fail(lx.error());
      } else {
        Value v;
        if (!lx.value(v, 0)) return Fail(lx.error());
        m.kind = v.kind();
      }
      out.members.push_back(std::move(m));
      lx.ws();
      if (lx.eat(',')) continue;
      if (lx.eat('}')) break;
      lx.fail("expected ',' or '}'");
      return Fail(lx.error());
    }
  }
  if (!lx.finish()) return Fail(lx.error());
  return out;
}

namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': case '>': case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 break JavaScript readers
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  // Plain decimal for ordinary magnitudes, exponent form for very large or small ones.
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
}

void newline(std::string& out, Layout layout, int depth) {
  if (layout == Layout::kCompact) return;
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const Value& v, Layout layout, int depth) {
  switch (v.kind()) {
    case Kind::kNull: out += "null"; break;
    case Kind::kBool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::kInt: out += std::to_string(v.as_int()); break;
    case Kind::kUint: out += std::to_string(static_cast<uint64_t>(v.as_int())); break;
    case Kind::kDouble: writeDouble(out, v.as_double()); break;
    case Kind::kString: writeString(out, v.as_string()); break;
    case Kind::kArray: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        newline(out, layout, depth + 1);
        writeValue(out, a[i], layout, depth + 1);
      }
      newline(out, layout, depth);
      out += ']';
      break;
    }
    case Kind::kObject: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      for (size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out += ',';
        newline(out, layout, depth + 1);
        writeString(out, o[i].first);
        out += layout == Layout::kCompact ? ":" : ": ";
        writeValue(out, o[i].second, layout, depth + 1);
      }
      newline(out, layout, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Write(const Value& v, Layout layout) {
  std::string out;
  writeValue(out, v, layout, 0);
  return out;
}

void SortKeys(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) SortKeys(e);
  } else if (v.is_object()) {
    auto& o = v.as_object();
    std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
    for (auto& m : o) SortKeys(m.second);
  }
}

Reader::Reader(const Value& obj) : obj_(&obj) {
  if (!obj.is_object() && !obj.is_null()) err_ = "json: cannot read a record from a non-object";
}

const Value* Reader::Raw(std::string_view key) const { return obj_->Find(key); }

void Reader::typeError(std::string_view key, const char* want) {
  if (err_.empty()) err_ = "json: member \"" + std::string(key) + "\" is not " + want;
}

void Reader::Str(std::string_view key, std::string& out) {
  const Value* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return typeError(key, "a string");
  out = v->as_string();
}

void Reader::Int(std::string_view key, int64_t& out) {
  const Value* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_integer()) return typeError(key, "an integer");
  out = v->as_int();
}

void Reader::Bool(std::string_view key, bool& out) {
  const Value* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_bool()) return typeError(key, "a boolean");
  out = v->as_bool();
}

void Reader::StrList(std::string_view key, std::vector<std::string>& out) {
  const Value* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return typeError(key, "a list");
  std::vector<std::string> list;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return typeError(key, "a list of strings");
    list.push_back(e.as_string());
  }
  out = std::move(list);
}

void Reader::StrMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Value* v = Raw(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return typeError(key, "an object");
  for (const auto& [k, e] : v->as_object()) {
    if (e.is_null()) continue;
    if (!e.is_string()) return typeError(key, "an object of strings");
    out[k] = e.as_string();
  }
}

Status Reader::status() const {
  if (err_.empty()) return Ok();
  return Fail(err_);
}

}  // namespace quorvane::json
