#include "platform/tree.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/longpath.h"
#include "platform/windows/relative.h"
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

// Far deeper than anything we unpack or make; a planted tree deeper than this is left.
constexpr int kMaxTreeDepth = 512;

std::unexpected<Error> leftLink(const std::string& shown) {
  // Wine cannot remove a Linux link through a handle: it would remove what the link names.
  return Fail("remove " + shown + ": a link that cannot be removed here (it is left in place)");
}

// Deleted through the handle that was checked, read-only or not.
Status deleteThrough(HANDLE h, DWORD attrs, const std::string& shown) {
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (attrs & ~DWORD(FILE_ATTRIBUTE_READONLY)) & ~DWORD(FILE_ATTRIBUTE_DIRECTORY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disp{};
  disp.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disp, sizeof disp)) {
    DWORD code = GetLastError();
    if (!missing(code)) return sysFail("remove", shown, code);
  }
  return Ok();
}

// Removes the entry name of the held folder dir (whose final path is dir_final) with all
// below it; listed is what the folder's listing said of it. Every open is relative to the
// folder it is in, so nothing swapped in on the way is followed.
Status removeIn(HANDLE dir, const std::wstring& dir_final, const std::wstring& name, DWORD listed,
                const std::string& shown, int depth) {
  win::Handle h;
  if (auto err = win::OpenRelative(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, &h)) {
    if (!missing(err.code)) return sysFail("remove", shown, err.code);
    // Listed as a link, yet nothing to open: a dangling Linux link under Wine.
    if (listed != INVALID_FILE_ATTRIBUTES && (listed & FILE_ATTRIBUTE_REPARSE_POINT)) return leftLink(shown);
    return Ok();
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return sysFail("remove", shown, GetLastError());
  const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || tag.ReparseTag != 0;
  // A link the listing shows but the handle does not, or a handle that landed outside the
  // folder, is a Linux link Wine followed.
  if (!link && ((listed != INVALID_FILE_ATTRIBUTES && (listed & FILE_ATTRIBUTE_REPARSE_POINT)) ||
                !win::DirectlyIn(win::FinalPath(h.get()), dir_final)))
    return leftLink(shown);
  if (link || !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return deleteThrough(h.get(), tag.FileAttributes, shown);
  if (depth >= kMaxTreeDepth) return Fail("remove " + shown + ": deeper than " + std::to_string(kMaxTreeDepth) + " folders");
  std::vector<win::DirEntry> entries;
  if (DWORD code = win::ListHandle(h.get(), [&](const win::DirEntry& e) { entries.push_back(e); }); code != ERROR_SUCCESS)
    return sysFail("list", shown, code);
  const std::wstring here = win::FinalPath(h.get());
  // Goes on past an entry that fails, so that as much as possible is gone; the first error
  // is the one reported.
  Status first = Ok();
  for (const auto& e : entries)
    if (auto st = removeIn(h.get(), here, e.name, e.attrs, shown + "\\" + win::Narrow(e.name), depth + 1); !st && first)
      first = st;
  if (!first) return first;
  return deleteThrough(h.get(), tag.FileAttributes, shown);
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
  std::wstring w = win::LongPath(path);
  while (w.size() > 7 && w.back() == L'\\') w.pop_back();
  size_t cut = w.find_last_of(L'\\');
  if (cut == std::wstring::npos) return Fail("remove " + path + ": not a full path");
  const std::wstring name = w.substr(cut + 1);
  // The folder that holds path is the caller's (trusted); everything from path on is
  // opened relative to it.
  win::Handle parent(CreateFileW(w.substr(0, cut + 1).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!parent.ok()) {
    DWORD code = GetLastError();
    if (missing(code)) return Ok();
    return sysFail("remove", path, code);
  }
  return removeIn(parent.get(), win::FinalPath(parent.get()), name, ownAttributes(w), path, 0);
}

Status MakePrivateFolder(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &sd, nullptr))
    return sysFail("mkdir", path, GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  BOOL ok = CreateDirectoryW(win::LongPath(path).c_str(), &sa);
  DWORD code = GetLastError();
  LocalFree(sd);
  if (!ok) return sysFail("mkdir", path, code);
  return Ok();
}

Status CheckFolderOwner(const std::string& path) {
  std::wstring w = win::LongPath(path);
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
  std::wstring w = win::LongPath(path);
  if (CreateDirectoryW(w.c_str(), nullptr)) return Ok();
  DWORD code = GetLastError();
  DWORD a = ownAttributes(w);
  if (code == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
      !(a & FILE_ATTRIBUTE_REPARSE_POINT))
    return Ok();
  return sysFail("mkdir", path, code);
}

Status RenameFolder(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::LongPath(from).c_str(), win::LongPath(to).c_str(),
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
