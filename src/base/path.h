// UTF-8 text <-> std::filesystem::path, the same on both systems (never the ANSI code page).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// With "/" as the separator, as the program writes paths in texts and keys.
inline std::string GenericUtf8(const std::filesystem::path& p) {
  std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace quorvane
