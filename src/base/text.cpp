/*
 * Folds, trims, splits, checks and quotes text as bytes or UTF-8, without locale or shared mutable
 * state. Two decoders carry the UTF-8 work: decodeRune reads the front of a view for folding and
 * trimming, and utf8Len reads at an index for checking and quoting. Both refuse overlong forms,
 * surrogates and values beyond U+10FFFF, and their callers decide what a bad byte means: FoldCase
 * copies it, trimming stops at it, Quote escapes it and ValidUTF8 returns false. Trimming and
 * SkipBOM return views into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quorvane::text {

// Bytes from 0x80 up are never touched, so UTF-8 text stays valid and keeps its length.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives the same answer as comparing two ToLower results, but without allocating.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// One UTF-8 sequence at the start of s: its code point and length; length 0 when the bytes
// are no valid sequence.
std::pair<uint32_t, size_t> decodeRune(std::string_view s) {
  // Past the end this yields 0, which is no continuation byte, so a sequence cut short fails cont
  // and needs no length check of its own.
  auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  unsigned c = b(0);
  if (s.empty()) return {0, 0};
  if (c < 0x80) return {c, 1};
  // Starting at 0xC2 keeps out 0xC0 and 0xC1, which could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Values below 0x800 would fit in two bytes and are overlong; D800 to DFFF are surrogates,
    // which UTF-8 does not allow.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return {0, 0};
    return {cp, 4};
  }
  return {0, 0};
}

// Unicode simple case folding (Unicode 14), as runs: the code points lo, lo+stride, ... hi
// fold to themselves plus delta.
struct FoldRun {
  uint32_t lo, hi;
  // A stride of 2 serves alphabets where capital and small letters alternate: in {0x100,0x12E,2,1}
  // 0x100 folds to 0x101, while 0x101 is skipped and stays.
  int stride, delta;
};
constexpr FoldRun kFold[] = {
    {0x41,0x5A,1,32}, {0xB5,0xB5,1,775}, {0xC0,0xD6,1,32}, {0xD8,0xDE,1,32},
    {0x100,0x12E,2,1}, {0x132,0x136,2,1}, {0x139,0x147,2,1}, {0x14A,0x176,2,1},
    {0x178,0x178,1,-121}, {0x179,0x17D,2,1}, {0x17F,0x17F,1,-268}, {0x181,0x181,1,210},
    {0x182,0x184,2,1}, {0x186,0x186,1,206}, {0x187,0x187,1,1}, {0x189,0x18A,1,205},
    {0x18B,0x18B,1,1}, {0x18E,0x18E,1,79}, {0x18F,0x18F,1,202}, {0x190,0x190,1,203},
    {0x191,0x191,1,1}, {0x193,0x193,1,205}, {0x194,0x194,1,207}, {0x196,0x196,1,211},
    {0x197,0x197,1,209}, {0x198,0x198,1,1}, {0x19C,0x19C,1,211}, {0x19D,0x19D,1,213},
    {0x19F,0x19F,1,214}, {0x1A0,0x1A4,2,1}, {0x1A6,0x1A6,1,218}, {0x1A7,0x1A7,1,1},
    {0x1A9,0x1A9,1,218}, {0x1AC,0x1AC,1,1}, {0x1AE,0x1AE,1,218}, {0x1AF,0x1AF,1,1},
    {0x1B1,0x1B2,1,217}, {0x1B3,0x1B5,2,1}, {0x1B7,0x1B7,1,219}, {0x1B8,0x1B8,1,1},
    {0x1BC,0x1BC,1,1}, {0x1C4,0x1C4,1,2}, {0x1C5,0x1C5,1,1}, {0x1C7,0x1C7,1,2},
    {0x1C8,0x1C8,1,1}, {0x1CA,0x1CA,1,2}, {0x1CB,0x1DB,2,1}, {0x1DE,0x1EE,2,1},
    {0x1F1,0x1F1,1,2}, {0x1F2,0x1F4,2,1}, {0x1F6,0x1F6,1,-97}, {0x1F7,0x1F7,1,-56},
    {0x1F8,0x21E,2,1}, {0x220,0x220,1,-130}, {0x222,0x232,2,1}, {0x23A,0x23A,1,10795},
    {0x23B,0x23B,1,1}, {0x23D,0x23D,1,-163}, {0x23E,0x23E,1,10792}, {0x241,0x241,1,1},
    {0x243,0x243,1,-195}, {0x244,0x244,1,69}, {0x245,0x245,1,71}, {0x246,0x24E,2,1},
    {0x345,0x345,1,116}, {0x370,0x372,2,1}, {0x376,0x376,1,1}, {0x37F,0x37F,1,116},
    {0x386,0x386,1,38}, {0x388,0x38A,1,37}, {0x38C,0x38C,1,64}, {0x38E,0x38F,1,63},
    {0x391,0x3A1,1,32}, {0x3A3,0x3AB,1,32}, {0x3C2,0x3C2,1,1}, {0x3CF,0x3CF,1,8},
    {0x3D0,0x3D0,1,-30}, {0x3D1,0x3D1,1,-25}, {0x3D5,0x3D5,1,-15}, {0x3D6,0x3D6,1,-22},
    {0x3D8,0x3EE,2,1}, {0x3F0,0x3F0,1,-54}, {0x3F1,0x3F1,1,-48}, {0x3F4,0x3F4,1,-60},
    {0x3F5,0x3F5,1,-64}, {0x3F7,0x3F7,1,1}, {0x3F9,0x3F9,1,-7}, {0x3FA,0x3FA,1,1},
    {0x3FD,0x3FF,1,-130}, {0x400,0x40F,1,80}, {0x410,0x42F,1,32}, {0x460,0x480,2,1},
    {0x48A,0x4BE,2,1}, {0x4C0,0x4C0,1,15}, {0x4C1,0x4CD,2,1}, {0x4D0,0x52E,2,1},
    {0x531,0x556,1,48}, {0x10A0,0x10C5,1,7264}, {0x10C7,0x10C7,1,7264}, {0x10CD,0x10CD,1,7264},
    {0x13F8,0x13FD,1,-8}, {0x1C80,0x1C80,1,-6222}, {0x1C81,0x1C81,1,-6221}, {0x1C82,0x1C82,1,-6212},
    {0x1C83,0x1C84,1,-6210}, {0x1C85,0x1C85,1,-6211}, {0x1C86,0x1C86,1,-6204}, {0x1C87,0x1C87,1,-6180},
    {0x1C88,0x1C88,1,35267}, {0x1C90,0x1CBA,1,-3008}, {0x1CBD,0x1CBF,1,-3008}, {0x1E00,0x1E94,2,1},
    {0x1E9B,0x1E9B,1,-58}, {0x1E9E,0x1E9E,1,-7615}, {0x1EA0,0x1EFE,2,1}, {0x1F08,0x1F0F,1,-8},
    {0x1F18,0x1F1D,1,-8}, {0x1F28,0x1F2F,1,-8}, {0x1F38,0x1F3F,1,-8}, {0x1F48,0x1F4D,1,-8},
    {0x1F59,0x1F5F,2,-8}, {0x1F68,0x1F6F,1,-8}, {0x1F88,0x1F8F,1,-8}, {0x1F98,0x1F9F,1,-8},
    {0x1FA8,0x1FAF,1,-8}, {0x1FB8,0x1FB9,1,-8}, {0x1FBA,0x1FBB,1,-74}, {0x1FBC,0x1FBC,1,-9},
    {0x1FBE,0x1FBE,1,-7173}, {0x1FC8,0x1FCB,1,-86}, {0x1FCC,0x1FCC,1,-9}, {0x1FD8,0x1FD9,1,-8},
    {0x1FDA,0x1FDB,1,-100}, {0x1FE8,0x1FE9,1,-8}, {0x1FEA,0x1FEB,1,-112}, {0x1FEC,0x1FEC,1,-7},
    {0x1FF8,0x1FF9,1,-128}, {0x1FFA,0x1FFB,1,-126}, {0x1FFC,0x1FFC,1,-9}, {0x2126,0x2126,1,-7517},
    {0x212A,0x212A,1,-8383}, {0x212B,0x212B,1,-8262}, {0x2132,0x2132,1,28}, {0x2160,0x216F,1,16},
    {0x2183,0x2183,1,1}, {0x24B6,0x24CF,1,26}, {0x2C00,0x2C2F,1,48}, {0x2C60,0x2C60,1,1},
    {0x2C62,0x2C62,1,-10743}, {0x2C63,0x2C63,1,-3814}, {0x2C64,0x2C64,1,-10727}, {0x2C67,0x2C6B,2,1},
    {0x2C6D,0x2C6D,1,-10780}, {0x2C6E,0x2C6E,1,-10749}, {0x2C6F,0x2C6F,1,-10783}, {0x2C70,0x2C70,1,-10782},
    {0x2C72,0x2C72,1,1}, {0x2C75,0x2C75,1,1}, {0x2C7E,0x2C7F,1,-10815}, {0x2C80,0x2CE2,2,1},
    {0x2CEB,0x2CED,2,1}, {0x2CF2,0x2CF2,1,1}, {0xA640,0xA66C,2,1}, {0xA680,0xA69A,2,1},
    {0xA722,0xA72E,2,1}, {0xA732,0xA76E,2,1}, {0xA779,0xA77B,2,1}, {0xA77D,0xA77D,1,-35332},
    {0xA77E,0xA786,2,1}, {0xA78B,0xA78B,1,1}, {0xA78D,0xA78D,1,-42280}, {0xA790,0xA792,2,1},
    {0xA796,0xA7A8,2,1}, {0xA7AA,0xA7AA,1,-42308}, {0xA7AB,0xA7AB,1,-42319}, {0xA7AC,0xA7AC,1,-42315},
    {0xA7AD,0xA7AD,1,-42305}, {0xA7AE,0xA7AE,1,-42308}, {0xA7B0,0xA7B0,1,-42258}, {0xA7B1,0xA7B1,1,-42282},
    {0xA7B2,0xA7B2,1,-42261}, {0xA7B3,0xA7B3,1,928}, {0xA7B4,0xA7C2,2,1}, {0xA7C4,0xA7C4,1,-48},
    {0xA7C5,0xA7C5,1,-42307}, {0xA7C6,0xA7C6,1,-35384}, {0xA7C7,0xA7C9,2,1}, {0xA7D0,0xA7D0,1,1},
    {0xA7D6,0xA7D8,2,1}, {0xA7F5,0xA7F5,1,1}, {0xAB70,0xABBF,1,-38864}, {0xFF21,0xFF3A,1,32},
    {0x10400,0x10427,1,40}, {0x104B0,0x104D3,1,40}, {0x10570,0x1057A,1,39}, {0x1057C,0x1058A,1,39},
    {0x1058C,0x10592,1,39}, {0x10594,0x10595,1,39}, {0x10C80,0x10CB2,1,64}, {0x118A0,0x118BF,1,32},
    {0x16E40,0x16E5F,1,32}, {0x1E900,0x1E921,1,34},
};

// Looks the code point up in kFold and returns it unchanged when no run holds it. ASCII is
// answered first, which spares common text the linear scan.
uint32_t foldRune(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  for (const auto& r : kFold) {
    // The range test comes first, so that cp - r.lo can't wrap below zero.
    if (cp >= r.lo && cp <= r.hi && (cp - r.lo) % static_cast<uint32_t>(r.stride) == 0) {
      // Signed arithmetic, as delta may be negative: U+017F is 383, and 383 - 268 = 115, the
      // letter s.
      return static_cast<uint32_t>(static_cast<int64_t>(cp) + r.delta);
    }
  }
  return cp;
}

// The White_Space property.
bool unicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

// The result is for comparing and may differ in length from the input: U+212A shrinks from three
// bytes to the single k, and U+023A grows from two bytes to three, so the reserve is only an
// estimate. One code point always folds to one, hence a sharp s does not equal ss.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [cp, n] = decodeRune(s);
    if (n == 0) {
      out += s.front();  // not UTF-8: the byte stays as it is
      s.remove_prefix(1);
      continue;
    }
    AppendUTF8(out, foldRune(cp));
    s.remove_prefix(n);
  }
  return out;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = decodeRune(s);
    // A byte that is not valid UTF-8 counts as text and ends the trimming.
    if (n == 0 || !unicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last sequence: step back over continuation bytes (at most three).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = decodeRune(s.substr(start));
    // The sequence must reach exactly to the end, or stray bytes after it would be cut off too.
    // For the letter a followed by E3 80 80, start steps back from 3 to 1, U+3000 is decoded with
    // n = 3, and 4 - 1 = 3 lets it go.
    if (n != s.size() - start || !unicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap for a short s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Always returns at least one part. Empty parts are kept: a,,b gives a, an empty string and b; a
// separator at the end gives a last empty part, and an empty text gives one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // After a separator at the very end start equals s.size(), which substr still accepts.
    start = pos + 1;
  }
}

// Undoes Split when sep is the same single character. An empty list and a list of one empty string
// both give an empty text.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  // Unlike the helper in decodeRune this one does not check the range: callers pass i < s.size(),
  // and the test of i + n below covers the bytes that follow.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    // Reached for a continuation byte without a lead, and for 0xF8 and above.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Smallest value that needs each length, indexed by n; anything lower is overlong. C0 AF decodes
  // to 0x2F with n = 2, below 0x80, and is refused. *cp is set only when the sequence is valid.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

}  // namespace

// An empty text is valid.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII runs (paths, digests: most of what is checked) eight bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t w;
      // memcpy because the address need not be aligned for a uint64_t.
      std::memcpy(&w, s.data() + i, 8);
      // The mask picks the top bit of every byte, so byte order does not matter. If any is set,
      // one sequence is decoded the slow way and the fast test is tried again behind it.
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    uint32_t cp;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A backslash in the text is doubled, so a single one in the output always begins an escape.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8Len(s, i, &cp);
    // cp is not set in this case, so the raw byte is printed, 0xFF as \xff. Moving on by one byte
    // lets a valid sequence right behind it still be recognised.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Controls without a short escape, and DEL: 0x1B gives \x1b. Two digits are enough, as cp
        // is at most 0x7F here.
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else {
          // Copies the original bytes of the sequence, so valid text beyond ASCII stays readable.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view SkipBOM(std::string_view s) {
  // Removes one mark at most; a second one would stay as text.
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

bool ParseInt(std::string_view s, long long* out) {
  if (s.empty()) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so 12x would pass as 12 without the
  // check on p. It takes a minus sign but neither a plus sign nor leading space, and *out keeps
  // its old value on failure.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace quorvane::text
