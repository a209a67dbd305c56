#include "platform/system.h"

#include <windows.h>
#include <shlobj.h>
#include <malloc.h>

#include <vector>

#include "platform/windows/wide.h"

namespace quorvane::platform {

namespace {

Result<std::string> findExecutablePath() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return Fail("executable path: " + win::LastErrorText());
  std::wstring path(buf.data(), n);
  // Resolve links: the final path of the opened file.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    std::vector<wchar_t> fin(32768);
    DWORD m = GetFinalPathNameByHandleW(h, fin.data(), static_cast<DWORD>(fin.size()), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (m > 0 && m < fin.size()) {
      std::wstring f(fin.data(), m);
      if (f.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        f = L"\\\\" + f.substr(8);
      } else if (f.rfind(L"\\\\?\\", 0) == 0) {
        f = f.substr(4);
      }
      return win::Narrow(f);
    }
  }
  return win::Narrow(path);
}

}  // namespace

// Found once per process, as on POSIX.
Result<std::string> ExecutablePath() {
  static const Result<std::string> path = findExecutablePath();
  return path;
}

long long CurrentPid() { return static_cast<long long>(GetCurrentProcessId()); }

Result<std::string> HomeDir() {
  PWSTR p = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p))) {
    std::string out = win::Narrow(p);
    CoTaskMemFree(p);
    return out;
  }
  std::string env = Getenv("USERPROFILE");
  if (!env.empty()) return env;
  return Fail("home folder: %USERPROFILE% is not defined");
}

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return "";
  return win::Narrow(std::wstring(buf, n));
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return win::Narrow(w);
}

std::string Getenv(const std::string& name) {
  std::wstring wname = win::Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  DWORD m = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(m);
  return win::Narrow(buf);
}

int LocalOffset(timefmt::Time t) {
  // The zone's rule for t's own date (FileTimeToLocalFileTime would apply today's daylight
  // saving to every date): convert t's UTC breakdown and compare.
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(secs + 11644473600LL) * 10000000ULL;
  FILETIME ft{u.LowPart, u.HighPart}, localFt;
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  if (!SystemTimeToFileTime(&local, &localFt)) return 0;
  ULARGE_INTEGER l{{localFt.dwLowDateTime, localFt.dwHighDateTime}};
  return static_cast<int>((static_cast<long long>(l.QuadPart) - static_cast<long long>(u.QuadPart)) / 10000000LL);
}

void ReturnFreeMemory() { _heapmin(); }

}  // namespace quorvane::platform
