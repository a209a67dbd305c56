#include "platform/usertoken.h"

#include <windows.h>
#include <userenv.h>

#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/windows/handle.h"
#include "platform/windows/longpath.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {
namespace {

std::shared_ptr<void> own(HANDLE h) {
  return std::shared_ptr<void>(h, [](void* p) { if (p != nullptr) CloseHandle(p); });
}

std::wstring norm(std::string_view s) {
  std::wstring w = win::Widen(std::string(s));
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  while (w.size() > 1 && w.back() == L'\\') w.pop_back();
  return w;
}

bool equalFold(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::string profileDir(HANDLE token) {
  DWORD size = 0;
  GetUserProfileDirectoryW(token, nullptr, &size);
  if (size == 0) return "";
  std::vector<wchar_t> buf(size);
  if (!GetUserProfileDirectoryW(token, buf.data(), &size)) return "";
  return win::Narrow(buf.data());
}

// wtsapi32 is loaded only here, from the system folder: it is no import of the program.
struct wts {
  using Query = BOOL(WINAPI*)(ULONG, PHANDLE);
  using Enumerate = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, void**, DWORD*);
  using Free = void(WINAPI*)(PVOID);
  Query query = nullptr;
  Enumerate enumerate = nullptr;
  Free free = nullptr;
  wts() {
    HMODULE m = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return;
    query = reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(m, "WTSQueryUserToken")));
    enumerate = reinterpret_cast<Enumerate>(reinterpret_cast<void*>(GetProcAddress(m, "WTSEnumerateSessionsW")));
    free = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(m, "WTSFreeMemory")));
  }
};

// WTS_SESSION_INFOW without the header.
struct sessionInfo {
  DWORD id;
  LPWSTR station;
  int state;  // WTSActive is 0
};

class windowsTokens : public TokenSource {
 public:
  bool System() override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    win::Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<char> buf(size);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return false;
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    return IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
  }

  Result<UserToken> Developer(const std::string& home) override {
    static const wts api;
    if (api.query == nullptr) return Fail("developer token: WTSQueryUserToken is not available");
    std::vector<DWORD> sessions;
    DWORD console = WTSGetActiveConsoleSessionId();
    if (console != 0xFFFFFFFF) sessions.push_back(console);
    if (api.enumerate != nullptr && api.free != nullptr) {
      void* list = nullptr;
      DWORD count = 0;
      if (api.enumerate(nullptr, 0, 1, &list, &count)) {
        auto* info = static_cast<sessionInfo*>(list);
        for (DWORD i = 0; i < count; ++i)
          if (info[i].state == 0 && info[i].id != console) sessions.push_back(info[i].id);
        api.free(list);
      }
    }
    for (DWORD id : sessions) {
      HANDLE raw = nullptr;
      if (!api.query(id, &raw)) continue;
      auto token = own(raw);
      std::string dir = profileDir(raw);
      if (SameFolder(dir, home)) return UserToken{token, dir};
    }
    return Fail("developer token: no signed-in session of the user of " + home);
  }
};

}  // namespace

TokenSource& SystemTokens() {
  static windowsTokens tokens;
  return tokens;
}

Result<UserToken> OwnToken(const std::string& home) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &raw))
    return Fail("process token: " + win::LastErrorText());
  win::Handle token(raw);
  HANDLE dup = nullptr;
  if (!DuplicateTokenEx(token.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &dup))
    return Fail("process token: " + win::LastErrorText());
  return UserToken{own(dup), home};
}

Result<std::vector<std::string>> AccountEnvironment(const std::shared_ptr<void>& token) {
  if (!token) return Environ();
  void* block = nullptr;
  // Without the caller's variables: a service's (SYSTEM's) TEMP, USERPROFILE and search
  // path are not the developer's.
  if (!CreateEnvironmentBlock(&block, static_cast<HANDLE>(token.get()), FALSE))
    return Fail("account environment: " + win::LastErrorText());
  std::vector<std::string> out;
  for (const wchar_t* p = static_cast<const wchar_t*>(block); *p != L'\0';) {
    std::wstring_view entry(p);
    if (entry.front() != L'=') out.push_back(win::Narrow(entry));
    p += entry.size() + 1;
  }
  DestroyEnvironmentBlock(block);
  return out;
}

namespace {

// Impersonates token on this thread for as long as it lives (nothing to do for a null one).
class asAccount {
 public:
  explicit asAccount(HANDLE token) : token_(token) { ok_ = token_ == nullptr || ImpersonateLoggedOnUser(token_); }
  ~asAccount() {
    if (token_ != nullptr && ok_) RevertToSelf();
  }
  asAccount(const asAccount&) = delete;
  asAccount& operator=(const asAccount&) = delete;
  bool ok() const { return ok_; }

 private:
  HANDLE token_;
  bool ok_ = false;
};

}  // namespace

Result<std::string> ResolveFolder(const std::string& folder, const std::shared_ptr<void>& token) {
  std::wstring w = win::LongPath(folder);
  if (!w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\?\\UNC\\"))
    return Fail("folder: " + folder + ": not a local drive path");
  win::Handle h;
  {
    asAccount as(static_cast<HANDLE>(token.get()));
    if (!as.ok()) return Fail("folder: " + folder + ": impersonating the developer: " + win::LastErrorText());
    h.reset(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) return Fail("folder: " + folder + ": " + win::LastErrorText());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return Fail("folder: " + folder + ": " + win::LastErrorText());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail("folder: " + folder + ": not a folder");
  DWORD n = GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) return Fail("folder: " + folder + ": " + win::LastErrorText());
  std::wstring final(n, L'\0');
  n = GetFinalPathNameByHandleW(h.get(), final.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= final.size()) return Fail("folder: " + folder + ": " + win::LastErrorText());
  final.resize(n);
  // A link or junction to a share resolves to the UNC form; a drive letter mapped to one
  // is a remote drive.
  if (final.starts_with(L"\\\\?\\UNC\\")) return Fail("folder: " + folder + ": on a network share");
  if (final.starts_with(L"\\\\?\\")) final.erase(0, 4);
  if (final.size() < 3 || final[1] != L':' || final[2] != L'\\')
    return Fail("folder: " + folder + ": not a local drive path");
  if (GetDriveTypeW(final.substr(0, 3).c_str()) == DRIVE_REMOTE) return Fail("folder: " + folder + ": on a network drive");
  return win::Narrow(final);
}

bool SameFolder(std::string_view a, std::string_view b) { return !a.empty() && equalFold(norm(a), norm(b)); }

bool InsideFolder(std::string_view folder, std::string_view home) {
  std::wstring f = norm(folder), h = norm(home);
  if (h.empty() || f.empty()) return false;
  for (size_t i = 0; i <= f.size();) {
    size_t j = f.find(L'\\', i);
    if (j == std::wstring::npos) j = f.size();
    std::wstring_view part(f.data() + i, j - i);
    if (part == L".." || part == L".") return false;
    i = j + 1;
  }
  if (equalFold(f, h)) return true;
  return f.size() > h.size() && f[h.size()] == L'\\' && equalFold(std::wstring_view(f).substr(0, h.size()), h);
}

}  // namespace quorvane::platform
