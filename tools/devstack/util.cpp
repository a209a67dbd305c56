/*
 * Stateless helpers that turn wire encodings and untrusted text into plain values, and back.
 * Functions that can reject their input answer with an empty optional instead of throwing.
 * Base64Encode and Base64Decode share one alphabet table, while IsUtf8 and Slugify walk text
 * through the same strict UTF-8 decoder. FlattenValue and FlattenAttributes call each other, so
 * nested OTLP lists and maps unfold to whatever depth the input has.
 */
#include "util.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace devstack {

std::optional<std::string> Gunzip(std::string_view in, size_t limit) {
  if (in.empty()) return std::nullopt;
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only, no raw deflate or zlib streams.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  bool ok = true;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each chunk, so `out` passes the limit by at most one 64 KiB buffer before the
    // loop stops. A result of exactly `limit` bytes is accepted.
    if (out.size() > limit) {
      ok = false;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Concatenated gzip members form one valid stream.
      if (inflateReset(&zs) != Z_OK) {
        ok = false;
        break;
      }
      continue;
    }
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) {
      // Error, or input ended before the stream did.
      ok = false;
      break;
    }
  }
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < data.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Stops at the first "=" and drops leftover bits: "TWE=" carries 18 bits, giving the two bytes
// "Ma" and 2 unused bits. Characters outside the alphabet, line breaks included, reject the whole
// text.
std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // The length 64 leaves out the table's terminating NUL, so a zero byte in the text is rejected
    // rather than read as index 64.
    const char* p = std::char_traits<char>::find(kB64, 64, c);
    if (!p) return std::nullopt;
    acc = (acc << 6) | uint32_t(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point (or -1 for an
// invalid sequence) and advances i.
static int32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = uint8_t(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Each failure path advances by one byte only, so callers always make progress and the bytes
    // after a bad lead are tried as new sequences.
    ++i;
    return -1;
  }
  // Masks off the length marker. For C3 A9, 0xC3 & 0x1f is 3, and the loop below makes (3 << 6) |
  // 0x29 = 0xE9.
  int32_t cp = len == 1 ? b : b & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    auto c = uint8_t(s[i + k]);
    if ((c >> 6) != 2) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  // Smallest code point allowed per length, which rejects overlong forms: C0 80 decodes to 0,
  // below the 0x80 needed for two bytes.
  static const int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (nextCodePoint(s, i) < 0) return false;
  return true;
}

std::string Slugify(std::string_view name) {
  std::string out;
  bool sep = false;
  // A separator is only written once another kept character follows, so none leads or trails: "
  // Ann  Lee!" becomes "ann-lee".
  auto keep = [&](char c) {
    if (sep && !out.empty()) out += '-';
    sep = false;
    out += c;
  };
  for (size_t i = 0; i < name.size();) {
    int32_t cp = nextCodePoint(name, i);
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      keep(char(cp));
    } else if (cp == 0x212a) {  // KELVIN SIGN lower-cases to "k"
      keep('k');
    } else if (cp == 0x130) {  // I WITH DOT lower-cases to "i" + combining dot
      keep('i');
      sep = true;
    } else {
      // Invalid bytes arrive here as -1 and separate like punctuation.
      sep = true;
    }
  }
  // Output is pure ASCII, so cutting by bytes cannot split a character, but the cut may land just
  // after a "-".
  if (out.size() > 64) {
    out.resize(64);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

std::string NowRfc3339() {
  auto now = std::chrono::system_clock::now();
  // Seconds and fraction both come from this one count, so they cannot disagree across a second
  // boundary.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t t = ms / 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

std::optional<int64_t> ParseCount(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "12x" is caught by the end check. It also accepts
  // a minus sign, hence the test on v.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

json FlattenValue(const json& any) {
  if (!any.is_object()) return nullptr;
  if (auto it = any.find("stringValue"); it != any.end()) return *it;
  if (auto it = any.find("boolValue"); it != any.end()) return *it;
  if (auto it = any.find("doubleValue"); it != any.end()) return *it;
  if (auto it = any.find("intValue"); it != any.end()) {
    // OTLP JSON writes 64-bit integers as decimal text.
    if (it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // Text that is not entirely an int64 stays a string: "9223372036854775808" overflows and is
      // returned as written.
      if (ec == std::errc() && p == s.data() + s.size()) return v;
      return s;
    }
    return *it;
  }
  if (auto it = any.find("arrayValue"); it != any.end()) {
    json arr = json::array();
    if (it->is_object() && it->contains("values") && (*it)["values"].is_array())
      for (const auto& v : (*it)["values"]) arr.push_back(FlattenValue(v));
    return arr;
  }
  if (auto it = any.find("kvlistValue"); it != any.end()) {
    if (it->is_object() && it->contains("values")) return FlattenAttributes((*it)["values"]);
    return json::object();
  }
  if (auto it = any.find("bytesValue"); it != any.end()) return *it;
  return nullptr;
}

json FlattenAttributes(const json& list) {
  json out = json::object();
  if (!list.is_array()) return out;
  for (const auto& kv : list) {
    // Malformed entries are skipped without losing the rest. The contains check must precede
    // kv["key"], since indexing a const object needs an existing key.
    if (!kv.is_object() || !kv.contains("key") || !kv["key"].is_string()) continue;
    // A repeated key keeps its last value, and a missing value becomes null.
    out[kv["key"].get<std::string>()] = kv.contains("value") ? FlattenValue(kv["value"]) : nullptr;
  }
  return out;
}

// The default error handler would throw on invalid UTF-8; this one substitutes U+FFFD.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace devstack
