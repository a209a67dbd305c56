// Absolute paths in their long form, so that no part of the system applies the 260-character
// limit (which longPathAware lifts only where the registry switch LongPathsEnabled is on).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/windows/wide.h"

namespace quorvane::platform::win {

// "C:\x" -> "\\?\C:\x", "\\server\share\x" -> "\\?\UNC\server\share\x", "/" as "\". The long
// form is taken literally by the system, so "." and ".." are resolved first. Relative
// paths and paths already in a long or device form stay as they are.
inline std::wstring LongPath(std::string_view utf8) {
  std::wstring w = Widen(utf8);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\") || w.starts_with(L"\\??\\")) return w;
  bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\' &&
               ((w[0] >= L'A' && w[0] <= L'Z') || (w[0] >= L'a' && w[0] <= L'z'));
  bool unc = w.size() > 2 && w[0] == L'\\' && w[1] == L'\\';
  if (!drive && !unc) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace quorvane::platform::win
