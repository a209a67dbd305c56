#include "platform/tree.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {
namespace {

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, DWORD code) {
  return Fail(op + " " + path + ": " + win::ErrorText(code));
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The attributes of the entry itself, never of what a link points to: the handle is opened
// on the reparse point, so a link made by another system (Wine shows Linux links so) shows.
DWORD ownAttributes(const std::wstring& w) {
  win::Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  DWORD a = GetFileAttributesW(w.c_str());
  if (!h.ok()) return a;
  // Wine reports a Linux link to a folder as a reparse point only through the name, a
  // Windows link through the handle: either is enough.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    if (a == INVALID_FILE_ATTRIBUTES) a = tag.FileAttributes;
    a |= tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (tag.ReparseTag != 0) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  }
  return a;
}

Status removeOne(const std::wstring& w, const std::string& shown, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
  if (!ok && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) && !missing(GetLastError()))
    // Wine cannot remove a Linux link to a folder at all; it is still never entered.
    return Fail("remove " + shown + ": a link that cannot be removed: " + win::ErrorText(GetLastError()));
  if (!ok && !missing(GetLastError())) return sysFail("remove", shown, GetLastError());
  return Ok();
}

win::Handle openEntry(const std::wstring& w) {
  return win::Handle(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
}

// Where the handle really is, without the "\\?\" prefix and in lower case; empty if unknown.
std::wstring finalPath(HANDLE h) {
  std::wstring buf(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  if (buf.starts_with(L"\\\\?\\")) buf.erase(0, 4);
  CharLowerBuffW(buf.data(), DWORD(buf.size()));
  return buf;
}

// Wine opens a Linux link to a file as the file it names and shows no reparse point; the
// only trace is that the handle's real place is not the folder's place plus the name.
// Such an entry is never removed: Wine would remove what it names.
bool elsewhere(HANDLE h, const std::wstring& folder_final, std::wstring name) {
  if (folder_final.empty()) return false;
  std::wstring f = finalPath(h);
  CharLowerBuffW(name.data(), DWORD(name.size()));
  return !f.empty() && f != folder_final + L"\\" + name;
}

Status removeTree(const std::wstring& w, const std::string& shown, const std::wstring& folder_final,
                  const std::wstring& name) {
  DWORD a = ownAttributes(w);
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (missing(code)) return Ok();
    return sysFail("remove", shown, code);
  }
  win::Handle h = openEntry(w);
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT) && h.ok() && elsewhere(h.get(), folder_final, name))
    return Fail("remove " + shown + ": a link that cannot be removed here (it is left in place)");
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    h.reset();
    return removeOne(w, shown, a);
  }
  std::wstring here = h.ok() ? finalPath(h.get()) : std::wstring();
  h.reset();
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileExW((w + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return sysFail("list", shown, code);
  } else {
    do {
      std::wstring n = fd.cFileName;
      if (n != L"." && n != L"..") names.push_back(n);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  // Goes on past an entry that fails, so that as much as possible is gone; the first error
  // is the one reported.
  Status first = Ok();
  for (const auto& n : names)
    if (auto st = removeTree(w + L"\\" + n, shown + "\\" + win::Narrow(n), here, n); !st && first) first = st;
  if (!first) return first;
  return removeOne(w, shown, a);
}

bool tokenUser(std::vector<char>& buf) {
  HANDLE t = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return false;
  win::Handle token(t);
  DWORD n = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &n);
  buf.resize(n);
  return n > 0 && GetTokenInformation(token.get(), TokenUser, buf.data(), n, &n);
}

}  // namespace

Status RemoveTree(const std::string& path) {
  std::wstring w = win::LongPath(win::Widen(path));
  std::wstring full(32768, L'\0');
  wchar_t* file = nullptr;
  DWORD n = GetFullPathNameW(w.c_str(), DWORD(full.size()), full.data(), &file);
  std::wstring parent_final, name;
  if (n > 0 && n < full.size() && file != nullptr) {
    name = file;
    full.resize(size_t(file - full.data()));
    win::Handle parent = openEntry(full);
    if (parent.ok()) parent_final = finalPath(parent.get());
    if (parent_final.ends_with(L"\\")) parent_final.pop_back();
  }
  return removeTree(w, path, parent_final, name);
}

Status MakePrivateFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &sd, nullptr))
    return sysFail("mkdir", path, GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  BOOL ok = CreateDirectoryW(win::LongPath(win::Widen(path)).c_str(), &sa);
  DWORD code = GetLastError();
  LocalFree(sd);
  if (!ok) return sysFail("mkdir", path, code);
  return Ok();
}

Status CheckFolderOwner(const std::string& path) {
  std::wstring w = win::LongPath(win::Widen(path));
  DWORD a = ownAttributes(w);
  if (a == INVALID_FILE_ATTRIBUTES) return sysFail("open", path, GetLastError());
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) || !(a & FILE_ATTRIBUTE_DIRECTORY))
    return Fail(path + ": not a folder: refused");
  win::Handle h(CreateFileW(w.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return sysFail("open", path, GetLastError());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return sysFail("read the owner of", path, rc);
  std::vector<char> user;
  bool ours = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                   IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                   (tokenUser(user) && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)));
  std::string shown;
  if (!ours && owner != nullptr) {
    wchar_t* s = nullptr;
    if (ConvertSidToStringSidW(owner, &s)) {
      shown = win::Narrow(s);
      LocalFree(s);
    }
  }
  LocalFree(sd);
  if (!ours) return Fail(path + ": owned by another user (" + shown + "): refused");
  return Ok();
}

Status MakeFolder(const std::string& path) {
  std::wstring w = win::LongPath(win::Widen(path));
  if (CreateDirectoryW(w.c_str(), nullptr)) return Ok();
  DWORD code = GetLastError();
  DWORD a = ownAttributes(w);
  if (code == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
      !(a & FILE_ATTRIBUTE_REPARSE_POINT))
    return Ok();
  return sysFail("mkdir", path, code);
}

Status RenameFolder(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::LongPath(win::Widen(from)).c_str(), win::LongPath(win::Widen(to)).c_str(),
                   MOVEFILE_WRITE_THROUGH))
    return sysFail("rename", from, GetLastError());
  return Ok();
}

Status MakeSymlink(const std::string&, const std::string& path) {
  return Fail("symlink " + path + ": links are not made on this system");
}

bool WindowsNames() { return true; }

std::string PlatformKey() {
#if defined(__aarch64__)
  return "windows/arm64";
#else
  return "windows/amd64";
#endif
}

std::string ExeName(std::string_view base) { return std::string(base) + ".exe"; }

}  // namespace quorvane::platform
