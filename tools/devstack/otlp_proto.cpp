// OTLP protobuf trace export -> the OTLP JSON form, so that both encodings
// share one ingestion path. Only the fields devstack keeps are decoded.
#include <cstring>

#include "util.h"

namespace devstack {
namespace {

// One decoded field. wire tells which of v and buf was filled by the last read; the other keeps
// its earlier content.
struct Field {
  uint32_t num = 0;
  int wire = 0;
  uint64_t v = 0;        // varint, fixed32, fixed64
  std::string_view buf;  // length-delimited
};

// Walks the fields of one protobuf message without copying: each buf is a view into the input,
// which must outlive it. A nested message is read by giving its buf to another Reader.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return p_ >= s_.size(); }
  bool ok() const { return ok_; }

  // Returns false both at the end and on malformed input, so callers check ok() after their loop.
  // After a failure it stays false.
  bool next(Field& f) {
    if (done() || !ok_) return false;
    uint64_t tag = 0;
    if (!varint(tag)) return fail();
    // The low three bits are the wire type and the rest is the field number: 0x0a is field 1, wire
    // type 2.
    f.num = uint32_t(tag >> 3);
    f.wire = int(tag & 7);
    switch (f.wire) {
      case 0:
        return varint(f.v) || fail();
      case 1:
        return fixed(8, f.v) || fail();
      case 5:
        return fixed(4, f.v) || fail();
      case 2: {
        uint64_t n = 0;
        // Compared with the bytes left rather than by adding n to p_, which could overflow for a
        // huge length.
        if (!varint(n) || n > s_.size() - p_) return fail();
        f.buf = s_.substr(p_, size_t(n));
        p_ += size_t(n);
        return true;
      }
      default:  // groups are not used by OTLP
        return fail();
    }
  }

 private:
  // Assigns and returns false in one go, so it can end a return expression.
  bool fail() { return ok_ = false; }
  bool varint(uint64_t& v) {
    v = 0;
    // Seven bits per byte, lowest group first: ac 02 is 0x2c + (2 << 7) = 300. The shift limit
    // allows ten bytes, enough for 64 bits; a longer run or an early end of input fails.
    for (int shift = 0; shift < 64 && p_ < s_.size(); shift += 7) {
      auto b = uint8_t(s_[p_++]);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool fixed(size_t n, uint64_t& v) {
    if (s_.size() - p_ < n) return false;
    v = 0;
    // Builds the number from little-endian bytes, whatever the byte order of the machine.
    for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(s_[p_ + i])) << (8 * i);
    p_ += n;
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
  bool ok_ = true;
};

// Two lower-case digits per byte: a 16-byte trace id becomes the 32 digits that handleTraces asks
// for.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Declared ahead because anyValue and keyValue call each other for nested lists and maps.
json keyValue(std::string_view b, bool& ok);

// Gives an object with one member named after the value's type, or an empty object when no known
// field is present. If several are present, the last wins.
json anyValue(std::string_view b, bool& ok) {
  Reader r(b);
  Field f;
  json out = json::object();
  while (r.next(f)) {
    if (f.num == 1 && f.wire == 2) {
      out = {{"stringValue", std::string(f.buf)}};
    } else if (f.num == 2 && f.wire == 0) {
      out = {{"boolValue", f.v != 0}};
    } else if (f.num == 3 && f.wire == 0) {
      // 64-bit integers are text in OTLP JSON. The cast restores the sign: a varint with all 64
      // bits set becomes "-1".
      out = {{"intValue", std::to_string(int64_t(f.v))}};
    } else if (f.num == 4 && f.wire == 1) {
      double d;
      // v holds the bit pattern of the double, so it is copied bit by bit and not converted as a
      // number.
      std::memcpy(&d, &f.v, sizeof d);
      out = {{"doubleValue", d}};
    } else if ((f.num == 5 || f.num == 6) && f.wire == 2) {
      json values = json::array();
      Reader inner(f.buf);
      Field g;
      while (inner.next(g))
        if (g.num == 1 && g.wire == 2)
          values.push_back(f.num == 5 ? anyValue(g.buf, ok) : keyValue(g.buf, ok));
      // ok is shared by the whole decode and is only ever cleared, so damage at any depth reaches
      // OtlpProtoToJson.
      if (!inner.ok()) ok = false;
      out = {{f.num == 5 ? "arrayValue" : "kvlistValue", {{"values", values}}}};
    } else if (f.num == 7 && f.wire == 2) {
      out = {{"bytesValue", Base64Encode(f.buf)}};
    }
  }
  if (!r.ok()) ok = false;
  return out;
}

json keyValue(std::string_view b, bool& ok) {
  Reader r(b);
  Field f;
  // Both members exist from the start, so a pair without a key or value still has the full shape.
  json kv = {{"key", ""}, {"value", json::object()}};
  while (r.next(f)) {
    if (f.num == 1 && f.wire == 2) kv["key"] = std::string(f.buf);
    if (f.num == 2 && f.wire == 2) kv["value"] = anyValue(f.buf, ok);
  }
  if (!r.ok()) ok = false;
  return kv;
}

// Calls `each` with every length-delimited field numbered `num` of `b`.
template <class F>
void repeated(std::string_view b, uint32_t num, bool& ok, F each) {
  Reader r(b);
  Field f;
  while (r.next(f))
    if (f.num == num && f.wire == 2) each(f.buf);
  if (!r.ok()) ok = false;
}

// num is a parameter because the list has a different field number in each message: 1 in a
// resource, 9 in a span.
json attributes(std::string_view b, uint32_t num, bool& ok) {
  json list = json::array();
  repeated(b, num, ok, [&](std::string_view kv) { list.push_back(keyValue(kv, ok)); });
  return list;
}

json span(std::string_view b, bool& ok) {
  // Defaults for fields absent from the message, since protobuf leaves out zero and empty values.
  // Times are text, like other 64-bit numbers.
  json s = {{"traceId", ""},
            {"spanId", ""},
            {"parentSpanId", ""},
            {"name", ""},
            {"kind", 0},
            {"startTimeUnixNano", "0"},
            {"endTimeUnixNano", "0"}};
  Reader r(b);
  Field f;
  while (r.next(f)) {
    switch (f.num) {
      case 1:
        s["traceId"] = hex(f.buf);
        break;
      case 2:
        s["spanId"] = hex(f.buf);
        break;
      case 4:
        s["parentSpanId"] = hex(f.buf);
        break;
      case 5:
        s["name"] = std::string(f.buf);
        break;
      case 6:
        s["kind"] = f.v;
        break;
      case 7:
        s["startTimeUnixNano"] = std::to_string(f.v);
        break;
      case 8:
        s["endTimeUnixNano"] = std::to_string(f.v);
        break;
      case 15: {
        json st = json::object();
        Reader sr(f.buf);
        Field g;
        while (sr.next(g)) {
          if (g.num == 2 && g.wire == 2) st["message"] = std::string(g.buf);
          if (g.num == 3 && g.wire == 0) st["code"] = g.v;
        }
        if (!sr.ok()) ok = false;
        s["status"] = st;
        break;
      }
      default:
        break;
    }
  }
  if (!r.ok()) ok = false;
  // A second pass over the same bytes collects field 9, which the switch above skips.
  s["attributes"] = attributes(b, 9, ok);
  return s;
}

}  // namespace

// Returns nullopt if any part, however deep, is malformed, so no partial document gets out. An
// empty body is a valid message and gives an empty resourceSpans list.
std::optional<json> OtlpProtoToJson(std::string_view body) {
  bool ok = true;
  json rss = json::array();
  repeated(body, 1, ok, [&](std::string_view rs) {
    json out = {{"resource", {{"attributes", json::array()}}}, {"scopeSpans", json::array()}};
    repeated(rs, 1, ok,
             [&](std::string_view res) { out["resource"]["attributes"] = attributes(res, 1, ok); });
    repeated(rs, 2, ok, [&](std::string_view ss) {
      json scope = json::object(), spans = json::array();
      repeated(ss, 1, ok, [&](std::string_view sc) {
        Reader r(sc);
        Field f;
        while (r.next(f)) {
          if (f.num == 1 && f.wire == 2) scope["name"] = std::string(f.buf);
          if (f.num == 2 && f.wire == 2) scope["version"] = std::string(f.buf);
        }
        if (!r.ok()) ok = false;
      });
      repeated(ss, 2, ok, [&](std::string_view sp) { spans.push_back(span(sp, ok)); });
      out["scopeSpans"].push_back({{"scope", scope}, {"spans", spans}});
    });
    rss.push_back(std::move(out));
  });
  if (!ok) return std::nullopt;
  return json{{"resourceSpans", rss}};
}

}  // namespace devstack
