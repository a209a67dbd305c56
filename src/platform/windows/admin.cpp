#include "platform/admin.h"
#include "platform/careful.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <aclapi.h>
#include <sddl.h>

#include <cwctype>
#include <memory>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/windows/handle.h"
#include "platform/windows/longpath.h"
#include "platform/windows/quote.h"
#include "platform/windows/relative.h"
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

Result<int> ShellRunAs(const std::string& program, const std::vector<std::string>& args,
                       const std::function<void()>& started) {
  std::wstring file = win::Widen(program), params;
  for (const auto& a : args) params += (params.empty() ? L"" : L" ") + win::QuoteArg(win::Widen(a));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return sysFail("ask for administrator rights", GetLastError());
  // Scripts and device management read the result from this process: it is the elevated one's.
  if (info.hProcess == nullptr) return Fail("ask for administrator rights: no process to wait for");
  win::Handle process(info.hProcess);
  if (started) started();
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0)
    return sysFail("wait for the elevated program", GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return sysFail("the elevated program's result", GetLastError());
  return static_cast<int>(code);
}

bool AloneInConsole() {
  DWORD pids[2];
  return GetConsoleProcessList(pids, 2) == 1;
}

std::string AdminHint() { return "run it from an administrator console"; }

Result<std::shared_ptr<void>> UnelevatedToken() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return sysFail("open the process token", GetLastError());
  win::Handle token(raw);
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof(linked), &size))
    return sysFail("the linked token", GetLastError());
  win::Handle impersonation(linked.LinkedToken);
  HANDLE primary = nullptr;
  if (!DuplicateTokenEx(impersonation.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary))
    return sysFail("a primary token", GetLastError());
  return std::shared_ptr<void>(primary, [](void* p) { CloseHandle(p); });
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
  if (!MoveFileExW(win::LongPath(path).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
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

namespace {

bool ownedByUs(PSID owner) {
  if (owner == nullptr) return false;
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return false;
  return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid) != FALSE;
}

std::string sidText(PSID sid) {
  wchar_t* s = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &s)) return "?";
  std::string out = win::Narrow(s);
  LocalFree(s);
  return out;
}

using Descriptor = std::unique_ptr<void, decltype(&LocalFree)>;

Result<Descriptor> descriptor(const std::string& sddl, const std::string& what) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Widen(sddl).c_str(), SDDL_REVISION_1, &raw, nullptr))
    return sysFail("access list of " + what, GetLastError());
  return Descriptor(raw, &LocalFree);
}

// Sets owner and list on the object itself, never on what lies below it: SetSecurityInfo
// would rewrite every file and folder below (whatever users planted there, hard links
// included) on each install.
Status setOwnSecurity(HANDLE h, PSECURITY_DESCRIPTOR sd, bool owner, const std::string& what) {
  SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (owner) info |= OWNER_SECURITY_INFORMATION;
  if (!SetKernelObjectSecurity(h, info, sd)) return sysFail("set the access list of " + what, GetLastError());
  return Ok();
}

// Lets this process name the system account as an owner (an elevated administrator holds
// the privilege, not enabled).
void enableRestorePrivilege() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  win::Handle token(raw);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &tp.Privileges[0].Luid))
    AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr);
}

// The file that keeps a user-writable folder from ever being empty (and so from being
// turned into a mount point): owned by SYSTEM (else Administrators), which users can
// neither delete nor rename. One found in its place that is not a plain file is replaced.
Status keepFile(HANDLE folder, const std::string& path) {
  const std::string what = path + "\\" + kKeepName;
  auto sd = descriptor(kKeepFileList, what);
  if (!sd) return std::unexpected(sd.error());
  const std::wstring name = win::Widen(kKeepName);
  const ACCESS_MASK access = READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE | FILE_READ_ATTRIBUTES;
  win::Handle h;
  for (int attempt = 0; attempt < 2 && !h.ok(); ++attempt) {
    if (auto err = win::OpenRelative(folder, name, access, FILE_SHARE_READ, win::kNonDirectoryFile, &h, win::kCreate,
                                     sd->get());
        !err)
      break;
    win::Handle old;
    if (auto err = win::OpenRelative(folder, name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, &old)) {
      // One a user planted and shut us out of: the folder still lets us delete it.
      if (err.code != ERROR_ACCESS_DENIED ||
          win::OpenRelative(folder, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, &old))
        return sysFail("make " + what, err.code);
      FILE_DISPOSITION_INFO disp{};
      disp.DeleteFile = TRUE;
      if (!SetFileInformationByHandle(old.get(), FileDispositionInfo, &disp, sizeof disp))
        return sysFail("replace " + what, GetLastError());
      continue;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(old.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
        !(tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) && tag.ReparseTag == 0) {
      h = std::move(old);
      break;
    }
    // A link or folder a user put there: deleted itself (never what it names), then made.
    FILE_DISPOSITION_INFO disp{};
    disp.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(old.get(), FileDispositionInfo, &disp, sizeof disp))
      return sysFail("replace " + what, GetLastError());
  }
  if (!h.ok()) return Fail("make " + what + ": something keeps taking its place");
  if (auto st = setOwnSecurity(h.get(), sd->get(), false, what); !st) return st;
  enableRestorePrivilege();
  auto system = descriptor("O:SY", what);
  if (system && SetKernelObjectSecurity(h.get(), OWNER_SECURITY_INFORMATION, system->get())) return Ok();
  auto admins = descriptor("O:BA", what);
  if (!admins) return std::unexpected(admins.error());
  if (!SetKernelObjectSecurity(h.get(), OWNER_SECURITY_INFORMATION, admins->get()))
    return sysFail("set the owner of " + what, GetLastError());
  return Ok();
}

// Makes the folder when it is missing (its parents too), then opens it itself, never what
// a link or junction there points to, and gives it the owner and access list of sddl. A
// folder owned by another user is refused: its owner could change any list we set.
Status setFolderAccess(const std::string& path, const char* sddl, bool users) {
  auto sd = descriptor(sddl, path);
  if (!sd) return std::unexpected(sd.error());
  // Made with its list: a folder made with the one inherited from ProgramData would let
  // users create folders in it before the list is set.
  std::wstring w = win::LongPath(path);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (!CreateDirectoryW(w.c_str(), &sa)) {
    DWORD code = GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
      std::string parent = path.substr(0, path.find_last_of("\\/"));
      if (auto st = MakeDirs(parent); !st) return st;
      if (!CreateDirectoryW(w.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS)
        return sysFail("mkdir " + path, GetLastError());
    } else if (code != ERROR_ALREADY_EXISTS) {
      return sysFail("mkdir " + path, code);
    }
  }
  // No delete sharing: the folder cannot be renamed away while its list is set.
  win::Handle h(CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY |
                                           FILE_ADD_FILE | FILE_TRAVERSE | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return sysFail("open " + path, GetLastError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return sysFail("open " + path, GetLastError());
  // Wine shows a Linux link to a folder as a reparse point only through the name.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || tag.ReparseTag != 0 ||
      (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) ||
      !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return Fail(path + ": not a folder (a link or a file is in its place): refused");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR have = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                             &have);
  if (rc != ERROR_SUCCESS) return sysFail("read the owner of " + path, rc);
  bool ours = ownedByUs(owner);
  std::string who = ours ? "" : sidText(owner);
  LocalFree(have);
  if (!ours)
    return Fail(path + ": owned by another user (" + who +
                "): refused; delete the folder as an administrator and run the install again");
  // The owner becomes Administrators: an administrator who made the folder unelevated (or
  // a program running as them) could otherwise always re-permit it.
  if (auto st = setOwnSecurity(h.get(), sd->get(), true, path); !st) return st;
  if (users) return keepFile(h.get(), path);
  return Ok();
}

}  // namespace

Status MakeAdminFolder(const std::string& path) { return setFolderAccess(path, kAdminFolderList, false); }

Status OpenToUsers(const std::string& folder, const std::string&) {
  return setFolderAccess(folder, kUserFolderList, true);
}

Result<std::string> FolderAccess(const std::string& path) {
  std::wstring w = win::LongPath(path);
  win::Handle h(CreateFileW(w.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return sysFail("open " + path, GetLastError());
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return sysFail("read the access list of " + path, rc);
  wchar_t* text = nullptr;
  BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  LocalFree(sd);
  if (!ok) return sysFail("access list of " + path, GetLastError());
  std::string out = win::Narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace quorvane::platform
