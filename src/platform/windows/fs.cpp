#include "platform/fs.h"

#include <windows.h>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

const Error kExists{"file exists"};

namespace {

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, DWORD code) {
  return Fail(op + " " + path + ": " + win::ErrorText(code));
}

// 100 ns ticks since 1601 <-> nanoseconds since 1970.
constexpr long long kEpochDiff100ns = 116444736000000000LL;

FILETIME toFileTime(timefmt::Time t) {
  long long ticks = t.time_since_epoch().count() / 100 + kEpochDiff100ns;
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(ticks);
  return FILETIME{u.LowPart, u.HighPart};
}

timefmt::Time fromFileTime(FILETIME ft) {
  ULARGE_INTEGER u{{ft.dwLowDateTime, ft.dwHighDateTime}};
  long long ns = (static_cast<long long>(u.QuadPart) - kEpochDiff100ns) * 100;
  return timefmt::Time(std::chrono::nanoseconds(ns));
}

Status writeAll(HANDLE h, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return sysFail("write", path, GetLastError());
    bytes.remove_prefix(n);
  }
  return Ok();
}

Status writeAndClose(win::Handle& h, const std::string& path, std::string_view bytes) {
  if (auto s = writeAll(h.get(), path, bytes); !s) return s;
  if (!h.Close()) return sysFail("close", path, GetLastError());
  return Ok();
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isDir(const std::wstring& w) {
  DWORD a = GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Status RenameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return sysFail("rename", from + " " + to, GetLastError());
  }
  return Ok();
}

Status CreateExclusive(const std::string& path, std::string_view content) {
  win::Handle h(CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Fail("open " + path, kExists);
    return sysFail("open", path, code);
  }
  // A file left without its content would pass for someone else's: remove it.
  auto s = writeAndClose(h, path, content);
  if (!s) {
    h.reset();
    DeleteFileW(win::Widen(path).c_str());
  }
  return s;
}

Status SetFileTimes(const std::string& path, timefmt::Time t) {
  win::Handle h(CreateFileW(win::Widen(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return sysFail("chtimes", path, GetLastError());
  FILETIME ft = toFileTime(t);
  if (!SetFileTime(h.get(), nullptr, &ft, &ft)) return sysFail("chtimes", path, GetLastError());
  return Ok();
}

Result<timefmt::Time> ModTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return sysFail("stat", path, GetLastError());
  }
  return fromFileTime(data.ftLastWriteTime);
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return Ok();
  std::wstring w = win::Widen(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  while (w.size() > 1 && w.back() == L'\\') w.pop_back();
  if (isDir(w)) return Ok();
  // Parents first; roots such as "C:" or "\\server\share" already exist or fail below.
  if (auto slash = w.rfind(L'\\'); slash != std::wstring::npos && slash > 0) {
    std::wstring parent = w.substr(0, slash);
    bool root = parent.size() == 2 && parent[1] == L':';
    if (!root && !parent.ends_with(L"\\") && !isDir(parent)) {
      if (auto s = MakeDirs(win::Narrow(parent)); !s) return s;
    }
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isDir(w)) return Ok();
    return sysFail("mkdir", path, code);
  }
  return Ok();
}

// Appenders also take an exclusive byte-range lock far past any real data, so whole appends
// stay whole even where the system places append-only writes without its own lock (Wine).
// Readers never touch that range and are not held up.
constexpr ULONGLONG kAppendLockOffset = 1ULL << 62;

Status AppendOnce(const std::string& path, std::string_view bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the current end.
  // FILE_READ_DATA only so the handle can take the lock.
  win::Handle h(CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, kShareAll,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return sysFail("open", path, GetLastError());
  if (bytes.size() > 0xFFFFFFFFu) return Fail("write " + path + ": too large for one write");
  OVERLAPPED lockAt{};
  lockAt.Offset = static_cast<DWORD>(kAppendLockOffset & 0xFFFFFFFFu);
  lockAt.OffsetHigh = static_cast<DWORD>(kAppendLockOffset >> 32);
  bool locked = LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt) != FALSE;
  DWORD n = 0;
  BOOL wrote = ::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  DWORD code = GetLastError();
  if (locked) UnlockFileEx(h.get(), 0, 1, 0, &lockAt);
  if (!wrote) return sysFail("write", path, code);
  if (n != bytes.size()) return Fail("write " + path + ": short write");
  if (!h.Close()) return sysFail("close", path, GetLastError());
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view bytes) {
  win::Handle h(CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return sysFail("open", path, GetLastError());
  return writeAndClose(h, path, bytes);
}

Result<std::string> ReadFile(const std::string& path) {
  win::Handle h(CreateFileW(win::Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return sysFail("open", path, GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return sysFail("read", path, GetLastError());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(win::Widen(path).c_str())) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return sysFail("remove", path, code);
  }
  return Ok();
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(win::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace quorvane::platform
