#include "platform/careful.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "platform/shared.h"
#include "platform/windows/delete.h"
#include "platform/windows/filetime.h"
#include "platform/windows/handle.h"
#include "platform/windows/longpath.h"
#include "platform/windows/relative.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

namespace shared {
const char kRefusedInElement[] = "\\:";
}  // namespace shared

namespace {

using win::Handle;

std::unexpected<Error> fail(const std::string& what, DWORD err) {
  // A file whose deletion is pending is as good as gone.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DELETE_PENDING)
    return Fail(Error::WithCause(what + ": " + kMissing.message(), kMissing));
  return Fail(what + ": " + win::ErrorText(err));
}

std::unexpected<Error> notRegular(const std::string& what) {
  return Fail(Error::WithCause(what + ": " + kNotRegular.message(), kNotRegular));
}

int64_t sizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// No delete sharing: a held folder cannot be renamed or swapped while we work inside.
constexpr ULONG kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// A handle that is a plain folder, not a reparse point opened itself.
bool plainFolder(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof(tag))) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         tag.ReparseTag == 0;
}

// The folder's final path, taken once; empty when the system cannot tell.
const std::wstring& finalOf(intptr_t handle, std::wstring& cache) {
  if (cache.empty()) cache = win::FinalPath(reinterpret_cast<HANDLE>(handle));
  return cache;
}

// Opens name in the held folder as a plain file: never a link or reparse point, a folder
// or a device, and the handle must have landed directly in the folder (Wine opens a host
// link to a file as what it names, which only the final path shows).
Result<Handle> openRegular(HANDLE dir, const std::wstring& dir_final, const std::string& name, ACCESS_MASK access,
                           const std::string& what, BY_HANDLE_FILE_INFORMATION* info) {
  Handle h;
  if (auto err = win::OpenRelative(dir, win::Widen(name), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   win::kNonDirectoryFile, &h)) {
    if (err.wrongKind) return notRegular(what);
    return fail(what, err.code);
  }
  if (!GetFileInformationByHandle(h.get(), info)) return fail(what, GetLastError());
  if ((info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(h.get()) != FILE_TYPE_DISK)
    return notRegular(what);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof(tag)) &&
      ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || tag.ReparseTag != 0))
    return notRegular(what);
  if (!win::DirectlyIn(win::FinalPath(h.get()), dir_final)) return notRegular(what + " (it lies elsewhere)");
  return h;
}

// Deleted through the handle that was checked: what was looked at is what goes (a record
// its writer marked read-only too).
Status deleteThrough(HANDLE h, const std::string& what) {
  if (DWORD code = win::DeleteOpenFile(h); code != ERROR_SUCCESS) return fail(what, code);
  return Ok();
}

}  // namespace

Result<CarefulDir> CarefulDir::Open(const std::string& root, const std::string& rel) {
  auto elems = shared::Elements(rel, shared::kRefusedInElement);
  if (!elems) return std::unexpected(elems.error());
  const std::string what = shared::Joined(root, rel);
  // The root is trusted (the data or home folder): opened by its name, in its long form.
  Handle h(CreateFileW(win::LongPath(root).c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return fail(what, GetLastError());
  CarefulDir dir(root, reinterpret_cast<intptr_t>(h.release()));
  for (const auto& e : *elems) {
    auto next = dir.Folder(e);
    if (!next) {
      if (next.error().Is(kMissing)) return Fail(Error::WithCause(what + ": " + kMissing.message(), kMissing));
      if (next.error().Is(kNotRegular)) return notRegular(what);
      return std::unexpected(next.error());
    }
    dir = std::move(*next);
  }
  dir.what_ = what;
  return dir;
}

CarefulDir::CarefulDir(CarefulDir&& o) noexcept
    : what_(std::move(o.what_)), handle_(std::exchange(o.handle_, 0)), final_(std::move(o.final_)) {}

CarefulDir& CarefulDir::operator=(CarefulDir&& o) noexcept {
  if (this != &o) {
    if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    what_ = std::move(o.what_);
    handle_ = std::exchange(o.handle_, 0);
    final_ = std::move(o.final_);
  }
  return *this;
}

CarefulDir::~CarefulDir() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<CarefulDir> CarefulDir::Folder(const std::string& name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  Handle h;
  if (auto err = win::OpenRelative(reinterpret_cast<HANDLE>(handle_), win::Widen(name), kFolderAccess, kFolderShare,
                                   win::kDirectoryFile, &h)) {
    if (err.wrongKind) return notRegular(what);
    return fail(what, err.code);
  }
  if (!plainFolder(h.get())) return notRegular(what);
  CarefulDir out(what, reinterpret_cast<intptr_t>(h.release()));
  if (!win::DirectlyIn(finalOf(out.handle_, out.final_), finalOf(handle_, final_)))
    return notRegular(what + " (it lies elsewhere)");
  return out;
}

Result<std::vector<CarefulEntry>> CarefulDir::List(std::vector<std::string>* folders) const {
  std::vector<CarefulEntry> out;
  DWORD err = win::ListHandle(reinterpret_cast<HANDLE>(handle_), [&](const win::DirEntry& e) {
    std::string name = win::Narrow(e.name);
    if (name == kKeepName) return;
    if ((e.attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == FILE_ATTRIBUTE_DIRECTORY) {
      if (folders != nullptr) folders->push_back(name);
      return;
    }
    if ((e.attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return;
    out.push_back(CarefulEntry{std::move(name), e.size, win::FromFileTime(e.mtime)});
  });
  if (err != ERROR_SUCCESS) return fail(what_, err);
  std::sort(out.begin(), out.end(), [](const CarefulEntry& a, const CarefulEntry& b) { return a.name < b.name; });
  if (folders != nullptr) std::sort(folders->begin(), folders->end());
  return out;
}

Result<CarefulFile> CarefulDir::OpenFile(const std::string& name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(reinterpret_cast<HANDLE>(handle_), finalOf(handle_, final_), name, GENERIC_READ, what, &info);
  if (!h) return std::unexpected(h.error());
  return CarefulFile(what, reinterpret_cast<intptr_t>(h->release()));
}

Result<CarefulEntry> CarefulDir::Stat(const std::string& name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(reinterpret_cast<HANDLE>(handle_), finalOf(handle_, final_), name, FILE_READ_ATTRIBUTES,
                       what, &info);
  if (!h) return std::unexpected(h.error());
  return CarefulEntry{name, sizeOf(info), win::FromFileTime(info.ftLastWriteTime)};
}

Result<std::string> CarefulDir::Read(const std::string& name, size_t cap) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(reinterpret_cast<HANDLE>(handle_), finalOf(handle_, final_), name, GENERIC_READ, what, &info);
  if (!h) return std::unexpected(h.error());
  HANDLE file = h->get();
  return shared::ReadCapped(what, sizeOf(info), cap, [&](char* buf, size_t n) -> Result<size_t> {
    DWORD got = 0;
    if (!::ReadFile(file, buf, static_cast<DWORD>(std::min<size_t>(n, 1 << 20)), &got, nullptr))
      return fail(what, GetLastError());
    return static_cast<size_t>(got);
  });
}

Status CarefulDir::Remove(const std::string& name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(reinterpret_cast<HANDLE>(handle_), finalOf(handle_, final_), name,
                       DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, what, &info);
  if (!h) {
    if (h.error().Is(kMissing)) return Ok();
    return std::unexpected(h.error());
  }
  return deleteThrough(h->get(), what);
}

Status CarefulDir::Rename(const std::string& name, const std::string& new_name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  if (!plainName(new_name)) return Fail(what + ": bad new name " + new_name);
  HANDLE dir = reinterpret_cast<HANDLE>(handle_);
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(dir, finalOf(handle_, final_), name, DELETE | FILE_READ_ATTRIBUTES, what, &info);
  if (!h) return std::unexpected(h.error());
  std::wstring target = win::Widen(new_name);
  {
    // What the new name holds now may only be a plain file (it is replaced, never written
    // through).
    Handle there;
    auto err = win::OpenRelative(dir, target, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 0, &there);
    if (!err) {
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (!GetFileInformationByHandleEx(there.get(), FileAttributeTagInfo, &tag, sizeof(tag)) ||
          (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 || tag.ReparseTag != 0 ||
          !win::DirectlyIn(win::FinalPath(there.get()), finalOf(handle_, final_)))
        return notRegular(what + " -> " + new_name);
    }
  }
  if (DWORD err = win::RenameRelative(h->get(), dir, target); err != ERROR_SUCCESS) return fail(what, err);
  return Ok();
}

CarefulFile::CarefulFile(CarefulFile&& o) noexcept : what_(std::move(o.what_)), handle_(std::exchange(o.handle_, 0)) {}

CarefulFile& CarefulFile::operator=(CarefulFile&& o) noexcept {
  if (this != &o) {
    if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    what_ = std::move(o.what_);
    handle_ = std::exchange(o.handle_, 0);
  }
  return *this;
}

CarefulFile::~CarefulFile() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<CarefulEntry> CarefulFile::Stat() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &info)) return fail(what_, GetLastError());
  auto slash = what_.find_last_of('/');
  return CarefulEntry{what_.substr(slash + 1), sizeOf(info), win::FromFileTime(info.ftLastWriteTime)};
}

Result<size_t> CarefulFile::ReadSome(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Fail("read " + what_ + ": negative offset");
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, size_t(1) << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t(0);
    return fail(what_, err);
  }
  return static_cast<size_t>(got);
}

Status MakePrivateDir(const std::string& path) {
  std::wstring w = win::LongPath(path);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Protected: full control for the local system account and the administrators, nothing
  // inherited from the data folder (whose sub-folders users may write).
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &sd,
                                                            nullptr))
    return fail("security descriptor", GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  Status result = Ok();
  if (!CreateDirectoryW(w.c_str(), &sa)) {
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      result = fail("mkdir " + path, err);
    } else {
      // The folder itself, never what a link or junction there names; its list is set on
      // it alone (SetNamedSecurityInfo would also rewrite everything below).
      DWORD attrs = GetFileAttributesW(w.c_str());
      Handle h(CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!h.ok()) {
        result = fail("open " + path, GetLastError());
      } else if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                 (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || !plainFolder(h.get())) {
        result = notRegular(path);
      } else if (!SetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd)) {
        result = fail("access list " + path, GetLastError());
      }
    }
  }
  LocalFree(sd);
  return result;
}

}  // namespace quorvane::platform
