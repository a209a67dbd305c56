#include "platform/admin.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cwctype>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/windows/handle.h"
#include "platform/windows/quote.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

namespace {

std::unexpected<Error> sysFail(const std::string& what, DWORD code) { return Fail(what + ": " + win::ErrorText(code)); }

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  while (!s.empty() && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  for (auto& c : s)
    if (c == L'/') c = L'\\';
  return s;
}

std::wstring expand(const std::wstring& s) {
  DWORD n = ExpandEnvironmentStringsW(s.c_str(), nullptr, 0);
  if (n == 0) return s;
  std::wstring out(n, L'\0');
  ExpandEnvironmentStringsW(s.c_str(), out.data(), n);
  out.resize(n - 1);
  return out;
}

// The security identifier of the profile whose folder is home, from the machine's list of
// profiles; empty when none matches.
std::wstring profileSid(const std::wstring& home) {
  HKEY list = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                    KEY_READ, &list) != ERROR_SUCCESS)
    return {};
  std::wstring want = lower(home), found;
  for (DWORD i = 0; found.empty(); ++i) {
    wchar_t name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(list, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    wchar_t path[MAX_PATH * 2];
    DWORD size = sizeof(path);
    if (RegGetValueW(list, name, L"ProfileImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                     path, &size) == ERROR_SUCCESS &&
        lower(expand(path)) == want)
      found = name;
  }
  RegCloseKey(list);
  return found;
}

}  // namespace

std::string InstallDir() {
  wchar_t* known = nullptr;
  std::string base = "C:\\ProgramData";
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known) == S_OK) base = win::Narrow(known);
  CoTaskMemFree(known);
  return base + "\\Quorvane";
}

bool IsElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &e, sizeof(e), &size)) return false;
  return e.TokenIsElevated != 0;
}

Status ShellRunAs(const std::string& program, const std::vector<std::string>& args) {
  std::wstring file = win::Widen(program), params;
  for (const auto& a : args) params += (params.empty() ? L"" : L" ") + win::QuoteArg(win::Widen(a));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return sysFail("ask for administrator rights", GetLastError());
  return Ok();
}

Result<uint32_t> ConsoleInputMode() {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return sysFail("console mode", GetLastError());
  return static_cast<uint32_t>(mode);
}

Status SetConsoleInputMode(uint32_t mode) {
  if (!SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), mode)) return sysFail("set console mode", GetLastError());
  return Ok();
}

std::string SystemProgram(const std::string& name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  std::string base = (n == 0 || n >= MAX_PATH) ? std::string("C:\\Windows\\System32") : win::Narrow(dir);
  return base + "\\" + name;
}

Status DeleteAtReboot(const std::string& path) {
  if (!MoveFileExW(win::Widen(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
    return sysFail("delete " + path + " at restart", GetLastError());
  return Ok();
}

Status RemoveUserRunEntry(const std::string& home, const std::string& value) {
  static const std::wstring kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::wstring sid = profileSid(win::Widen(home));
  HKEY key = nullptr;
  LONG rc;
  if (!sid.empty()) {
    rc = RegOpenKeyExW(HKEY_USERS, (sid + L"\\" + kRun).c_str(), 0, KEY_SET_VALUE, &key);
  } else {
    // No profile entry names that folder: it is ours only when it is this user's own home.
    auto own = HomeDir();
    if (!own || lower(win::Widen(*own)) != lower(win::Widen(home))) return Ok();
    rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRun.c_str(), 0, KEY_SET_VALUE, &key);
  }
  if (rc == ERROR_FILE_NOT_FOUND) return Ok();
  if (rc != ERROR_SUCCESS) return sysFail("open the start-up entries", static_cast<DWORD>(rc));
  rc = RegDeleteValueW(key, win::Widen(value).c_str());
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return sysFail("remove start-up entry " + value, static_cast<DWORD>(rc));
  return Ok();
}

Status OpenToUsers(const std::string& folder, const std::string&) {
  std::string icacls = SystemProgram("icacls.exe");
  auto r = Run({.program = icacls, .args = {folder, "/grant", "*S-1-5-32-545:(OI)(CI)M", "/Q"},
                .timeout = std::chrono::seconds(60), .window = Window::kHidden});
  if (!r) return Fail("icacls " + folder, r.error());
  if (r->exit_code != 0)
    return Fail("icacls " + folder + ": exit code " + std::to_string(r->exit_code) + ": " + r->output);
  return Ok();
}

}  // namespace quorvane::platform
