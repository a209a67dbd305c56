// Paths past MAX_PATH: an absolute path gets the "\\?\" form (backslashes only), which the
// file APIs take at any length without the system's long-path setting. An unpacked runtime
// lies deep below the data folder.
#pragma once

#include <string>

namespace quorvane::platform::win {

inline std::wstring LongPath(std::wstring p) {
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\")) return p;
  bool drive = p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
               p[2] == L'\\';
  // "." and ".." steps are not resolved in that form: leave such a path as it is.
  if (!drive || p.find(L"\\.") != std::wstring::npos) return p;
  std::wstring out = L"\\\\?\\" + p;
  while (out.size() > 7 && out.back() == L'\\') out.pop_back();
  return out;
}

}  // namespace quorvane::platform::win
