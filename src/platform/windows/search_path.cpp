#include "platform/search_path.h"

#include <windows.h>

#include <vector>

#include "platform/usertoken.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {
namespace {

std::wstring env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring buf(n, L'\0');
  buf.resize(GetEnvironmentVariableW(name, buf.data(), n));
  return buf;
}

std::vector<std::wstring> split(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t semi = s.find(L';', start);
    if (semi == std::wstring::npos) semi = s.size();
    out.push_back(s.substr(start, semi - start));
    start = semi + 1;
  }
  return out;
}

bool sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\dir" or "\\host\share\dir"; not "C:dir" or "\dir", which depend on the current drive
// and folder.
bool absolute(const std::wstring& d) {
  if (d.size() >= 3 && d[1] == L':' && sep(d[2])) return true;
  return d.size() >= 3 && sep(d[0]) && sep(d[1]);
}

}  // namespace

std::string FindProgram(std::string_view name) { return FindProgram(name, win::Narrow(env(L"PATH")), ""); }

std::string FindProgram(std::string_view name, std::string_view searchPath, std::string_view avoid) {
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos) return "";
  std::vector<std::wstring> exts;
  for (auto& e : split(env(L"PATHEXT"))) {
    if (CompareStringOrdinal(e.c_str(), -1, L".EXE", -1, TRUE) == CSTR_EQUAL ||
        CompareStringOrdinal(e.c_str(), -1, L".COM", -1, TRUE) == CSTR_EQUAL) {
      exts.push_back(e);
    }
  }
  if (exts.empty()) exts = {L".COM", L".EXE"};
  const std::wstring wname = win::Widen(name);
  for (std::wstring dir : split(win::Widen(searchPath))) {
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!absolute(dir)) continue;
    if (!avoid.empty() && InsideFolder(win::Narrow(dir), avoid)) continue;
    if (!sep(dir.back())) dir += L'\\';
    for (const auto& ext : exts) {
      std::wstring candidate = dir + wname + ext;
      DWORD attrs = GetFileAttributesW(candidate.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      return win::Narrow(candidate);
    }
  }
  return "";
}

}  // namespace quorvane::platform
