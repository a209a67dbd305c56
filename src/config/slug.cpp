#include "config/slug.h"

namespace quorvane::config {

namespace {

// The code point at s[i] (advancing i); invalid bytes come out as U+FFFD one at a time.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong forms ("\xc1\x81" for "A"), surrogates and values past U+10FFFF are not
  // characters: a separator, like any other invalid byte.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// The simple lower-case mapping, where it lands on a kept character: the only code points
// beyond A-Z whose simple lower case is a letter a-z are İ (U+0130) and the Kelvin sign.
char keptLower(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return static_cast<char>(cp);
  if (cp >= '0' && cp <= '9') return static_cast<char>(cp);
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if (cp == 0x0130) return 'i';
  if (cp == 0x212A) return 'k';
  return 0;
}

bool unicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string TidyName(std::string_view name) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < name.size();) {
    size_t start = i;
    char32_t cp = nextCodePoint(name, i);
    if (unicodeSpace(cp)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    // The name goes into JSON: bytes that are no character become U+FFFD.
    if (cp == 0xFFFD)
      out += "\xef\xbf\xbd";
    else
      out.append(name.substr(start, i - start));
  }
  return out;
}

std::string Slugify(std::string_view name) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < name.size();) {
    char k = keptLower(nextCodePoint(name, i));
    if (k == 0) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += k;
  }
  if (out.size() > 64) {
    out.resize(64);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

}  // namespace quorvane::config
