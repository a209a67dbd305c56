#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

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
    case Kind::kDouble: return static_cast<int64_t>(std::get<double>(v_));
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

using nl = nlohmann::ordered_json;

Value fromNl(const nl& j) {
  switch (j.type()) {
    case nl::value_t::null: return Value();
    case nl::value_t::boolean: return Value(j.get<bool>());
    case nl::value_t::number_integer: return Value(static_cast<long long>(j.get<int64_t>()));
    case nl::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<long long>(u));
      return Value(static_cast<unsigned long long>(u));
    }
    case nl::value_t::number_float: return Value(j.get<double>());
    case nl::value_t::string: return Value(j.get_ref<const std::string&>());
    case nl::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(fromNl(e));
      return Value(std::move(a));
    }
    case nl::value_t::object: {
      Object o;
      o.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace_back(it.key(), fromNl(it.value()));
      return Value(std::move(o));
    }
    default: return Value();
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    // Nesting beyond this is refused instead of recursing the stack away.
    constexpr int kMaxDepth = 512;
    int depth = 0;
    bool too_deep = false;
    nl::parser_callback_t cb = [&](int d, nl::parse_event_t ev, nl&) {
      if (ev == nl::parse_event_t::object_start || ev == nl::parse_event_t::array_start) {
        depth = d;
        if (d > kMaxDepth) too_deep = true;
      }
      return !too_deep;
    };
    nl j = nl::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (too_deep) return Fail("json: nesting deeper than 512 levels");
    return fromNl(j);
  } catch (const nl::exception& e) {
    std::string msg = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the readable part
    if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
    return Fail("json: " + msg);
  }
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
