// Small text helpers with no OS calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::text {

std::string ToLower(std::string_view s);  // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string_view TrimSpace(std::string_view s);  // ASCII white space
// Unicode simple case folding, for comparing texts without regard to case ("BÜCHER" and
// "bücher" fold alike); bytes that are not UTF-8 stay as they are.
std::string FoldCase(std::string_view s);
// Strips Unicode white space (the White_Space property: also U+00A0, U+2003, U+3000, ...).
std::string_view TrimUnicodeSpace(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// A double-quoted text: " and \ escaped, \a \b \f \n \r \t \v for those controls, other
// controls, DEL and invalid UTF-8 bytes as \xNN; other characters as they are.
std::string Quote(std::string_view s);
// Strips a leading UTF-8 byte-order mark.
std::string_view SkipBOM(std::string_view s);
bool ValidUTF8(std::string_view s);
// Appends the code point (at most U+10FFFF, no surrogate) as UTF-8.
inline void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
// Decimal integer with nothing around it; false on anything else or overflow.
bool ParseInt(std::string_view s, long long* out);

}  // namespace quorvane::text
