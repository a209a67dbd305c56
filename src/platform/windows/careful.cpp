#include "platform/careful.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "platform/windows/delete.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

const Error kNotRegular{"not a regular file"};
const Error kTooLarge{"larger than the cap"};
const Error kMissing{"no such file or folder"};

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

Result<std::vector<std::string>> elements(const std::string& rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string e = rel.substr(i, j - i);
    if (e == "." || e == ".." || e.find_first_of("\\:") != std::string::npos)
      return Fail("path " + rel + ": not a plain relative path");
    if (!e.empty()) out.push_back(std::move(e));
    i = j + 1;
  }
  return out;
}

timefmt::Time fromFileTime(FILETIME ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  long long ticks = static_cast<long long>(u.QuadPart) - 116444736000000000LL;
  return timefmt::Time(std::chrono::nanoseconds(ticks * 100));
}

// The entry as its folder lists it, not what it names. Wine opens the target of a host
// symbolic link to a folder even with FILE_FLAG_OPEN_REPARSE_POINT, and only its folder
// listing and path attributes still show the reparse point, so both are asked as well.
bool entryIsLink(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  WIN32_FIND_DATAW fd{};
  HANDLE f = FindFirstFileExW(path.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  FindClose(f);
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The folders from root down to the one holding the last element, each held open without
// sharing delete, so none of them can be renamed or swapped while we work inside.
struct Chain {
  std::vector<Handle> held;
  std::wstring folder;  // full path of the innermost folder
  std::string name;     // last element (empty: rel named the folder itself)
};

Result<Chain> openChain(const std::string& root, const std::vector<std::string>& elems, size_t n, const std::string& what) {
  Chain c;
  c.folder = win::Widen(root);
  while (!c.folder.empty() && (c.folder.back() == L'\\' || c.folder.back() == L'/')) c.folder.pop_back();
  for (size_t i = 0; i < n; ++i) {
    c.folder += L"\\" + win::Widen(elems[i]);
    if (entryIsLink(c.folder)) return notRegular(what);
    Handle h(CreateFileW(c.folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok()) return fail(what, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return fail(what, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return notRegular(what);
    if (entryIsLink(c.folder)) return notRegular(what);
    c.held.push_back(std::move(h));
  }
  if (n < elems.size()) c.name = elems[n];
  return c;
}

Result<Chain> parentOf(const std::string& root, const std::string& rel) {
  auto elems = elements(rel);
  if (!elems) return std::unexpected(elems.error());
  const std::string what = root + "/" + rel;
  if (elems->empty()) return Fail(what + ": no file named");
  return openChain(root, *elems, elems->size() - 1, what);
}

// Opens the file itself, never what a reparse point names, and checks it is a plain file.
Result<Handle> openRegular(const Chain& c, DWORD access, const std::string& what, BY_HANDLE_FILE_INFORMATION* info) {
  std::wstring path = c.folder + L"\\" + win::Widen(c.name);
  if (entryIsLink(path)) return notRegular(what);
  Handle h(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return fail(what, GetLastError());
  if (!GetFileInformationByHandle(h.get(), info)) return fail(what, GetLastError());
  if ((info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(h.get()) != FILE_TYPE_DISK || entryIsLink(path))
    return notRegular(what);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof(tag)) &&
      ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || tag.ReparseTag != 0))
    return notRegular(what);
  return h;
}

int64_t sizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

}  // namespace

Result<std::string> CarefulRead(const std::string& root, const std::string& rel, size_t cap) {
  auto c = parentOf(root, rel);
  if (!c) return std::unexpected(c.error());
  const std::string what = root + "/" + rel;
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(*c, GENERIC_READ, what, &info);
  if (!h) return std::unexpected(h.error());
  int64_t size = sizeOf(info);
  if (static_cast<uint64_t>(size) > cap)
    return Fail(Error::WithCause(
        what + ": " + std::to_string(size) + " bytes, " + kTooLarge.message() + " of " + std::to_string(cap), kTooLarge));
  std::string out(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (out.size() > cap) break;
      out.resize(std::min(cap + 1, out.size() + 65536));
    }
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1 << 20));
    if (!::ReadFile(h->get(), out.data() + got, want, &n, nullptr)) return fail(what, GetLastError());
    if (n == 0) break;
    got += n;
  }
  if (got > cap) return Fail(Error::WithCause(what + ": " + kTooLarge.message() + " of " + std::to_string(cap), kTooLarge));
  out.resize(got);
  return out;
}

Result<CarefulFile> CarefulFile::Open(const std::string& root, const std::string& rel) {
  auto c = parentOf(root, rel);
  if (!c) return std::unexpected(c.error());
  const std::string what = root + "/" + rel;
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(*c, GENERIC_READ, what, &info);
  if (!h) return std::unexpected(h.error());
  return CarefulFile(what, reinterpret_cast<intptr_t>(h->release()));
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
  return CarefulEntry{what_.substr(slash + 1), sizeOf(info), fromFileTime(info.ftLastWriteTime)};
}

Result<size_t> CarefulFile::ReadSome(int64_t offset, char* buf, size_t n) const {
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

Status CarefulFile::ReadAt(int64_t offset, char* buf, size_t n) const {
  size_t done = 0;
  while (done < n) {
    auto got = ReadSome(offset + static_cast<int64_t>(done), buf + done, n - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0)
      return Fail(what_ + ": short read at " + std::to_string(offset + static_cast<int64_t>(done)) + " (" +
                  std::to_string(n - done) + " bytes missing)");
    done += *got;
  }
  return Ok();
}

Result<CarefulEntry> CarefulStat(const std::string& root, const std::string& rel) {
  auto c = parentOf(root, rel);
  if (!c) return std::unexpected(c.error());
  const std::string what = root + "/" + rel;
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(*c, FILE_READ_ATTRIBUTES, what, &info);
  if (!h) return std::unexpected(h.error());
  return CarefulEntry{c->name, sizeOf(info), fromFileTime(info.ftLastWriteTime)};
}

Result<std::vector<CarefulEntry>> CarefulList(const std::string& root, const std::string& rel,
                                              std::vector<std::string>* folders) {
  auto elems = elements(rel);
  if (!elems) return std::unexpected(elems.error());
  const std::string what = rel.empty() ? root : root + "/" + rel;
  auto c = openChain(root, *elems, elems->size(), what);
  if (!c) return std::unexpected(c.error());
  std::wstring pattern = c->folder + L"\\*";
  WIN32_FIND_DATAW fd{};
  HANDLE f = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<CarefulEntry>{};
    return fail(what, err);
  }
  std::vector<CarefulEntry> out;
  do {
    if ((fd.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == FILE_ATTRIBUTE_DIRECTORY &&
        folders != nullptr) {
      std::string name = win::Narrow(fd.cFileName);
      if (name != "." && name != ".." && !entryIsLink(c->folder + L"\\" + fd.cFileName)) folders->push_back(name);
    }
    if ((fd.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
      continue;
    int64_t size = (static_cast<int64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    out.push_back(CarefulEntry{win::Narrow(fd.cFileName), size, fromFileTime(fd.ftLastWriteTime)});
  } while (FindNextFileW(f, &fd));
  FindClose(f);
  std::sort(out.begin(), out.end(), [](const CarefulEntry& a, const CarefulEntry& b) { return a.name < b.name; });
  if (folders != nullptr) std::sort(folders->begin(), folders->end());
  return out;
}

Status CarefulRemove(const std::string& root, const std::string& rel) {
  auto c = parentOf(root, rel);
  if (!c) {
    if (c.error().Is(kMissing)) return Ok();
    return std::unexpected(c.error());
  }
  const std::string what = root + "/" + rel;
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(*c, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, what, &info);
  if (!h) {
    if (h.error().Is(kMissing)) return Ok();
    return std::unexpected(h.error());
  }
  // Deleted through the handle that was checked: what was looked at is what goes (a
  // record its writer marked read-only too).
  if (DWORD code = win::DeleteOpenFile(h->get()); code != ERROR_SUCCESS) return fail(what, code);
  return Ok();
}

Status CarefulRename(const std::string& root, const std::string& rel, const std::string& new_name) {
  auto c = parentOf(root, rel);
  if (!c) return std::unexpected(c.error());
  const std::string what = root + "/" + rel;
  if (new_name.empty() || new_name.find_first_of("/\\:") != std::string::npos || new_name == "." || new_name == "..")
    return Fail(what + ": bad new name " + new_name);
  BY_HANDLE_FILE_INFORMATION info{};
  auto h = openRegular(*c, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, what, &info);
  if (!h) return std::unexpected(h.error());
  std::wstring target = c->folder + L"\\" + win::Widen(new_name);
  DWORD attrs = GetFileAttributesW(target.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return notRegular(what + " -> " + new_name);
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
  auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  ri->ReplaceIfExists = TRUE;
  ri->RootDirectory = nullptr;
  ri->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), ri->FileName);
  ri->FileName[target.size()] = L'\0';
  if (!SetFileInformationByHandle(h->get(), FileRenameInfo, ri, static_cast<DWORD>(buf.size())))
    return fail(what, GetLastError());
  return Ok();
}

Status MakePrivateDir(const std::string& path) {
  std::wstring w = win::Widen(path);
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
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
          (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        result = notRegular(path);
      } else {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
        if (rc != ERROR_SUCCESS) result = fail("access list " + path, rc);
      }
    }
  }
  LocalFree(sd);
  return result;
}

}  // namespace quorvane::platform
