#include "platform/fs.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "platform/windows/handle.h"
#include "platform/windows/longpath.h"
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

// Every open lets others read, write, rename and delete the file meanwhile: a reader must
// never be the reason a writer's rename is refused.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isDir(const std::wstring& w) {
  DWORD a = GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// FILE_RENAME_INFO with the Flags member of newer systems, whatever the headers offer.
struct RenameInfo {
  DWORD flags;  // ReplaceIfExists in FileRenameInfo (its first byte)
  HANDLE root;
  DWORD name_bytes;
  WCHAR name[1];
};
constexpr DWORD kRenameReplace = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosix = 0x2;    // FILE_RENAME_FLAG_POSIX_SEMANTICS
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the open file to the (long-form) name; GetLastError on failure.
bool renameHandle(HANDLE h, const std::wstring& to, FILE_INFO_BY_HANDLE_CLASS cls, DWORD flags) {
  size_t bytes = to.size() * sizeof(WCHAR);
  std::vector<unsigned char> buf(offsetof(RenameInfo, name) + bytes + sizeof(WCHAR), 0);
  auto* info = reinterpret_cast<RenameInfo*>(buf.data());
  info->flags = flags;
  info->root = nullptr;
  info->name_bytes = static_cast<DWORD>(bytes);
  std::copy(to.begin(), to.end(), info->name);
  return SetFileInformationByHandle(h, cls, info, static_cast<DWORD>(buf.size())) != FALSE;
}

// Cleared once the system answers that it has no POSIX-semantics rename (Wine 8: error 87).
std::atomic<bool> posixRenameOffered{true};

bool unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// Refusals that end once the other party lets go of the file.
bool refused(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

DWORD renameOnce(const std::wstring& from, const std::wstring& to) {
  if (posixRenameOffered.load(std::memory_order_relaxed)) {
    // The POSIX form replaces a target that others hold open (with delete sharing).
    win::Handle h(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.ok()) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || refused(code)) return code;
    } else {
      if (renameHandle(h.get(), to, kFileRenameInfoEx, kRenameReplace | kRenamePosix)) return ERROR_SUCCESS;
      DWORD code = GetLastError();
      if (unsupported(code)) posixRenameOffered.store(false, std::memory_order_relaxed);
      // Any other answer: the classic rename below says what it thinks.
    }
  }
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return ERROR_SUCCESS;
  return GetLastError();
}

}  // namespace

Status RenameReplace(const std::string& from, const std::string& to) {
  const std::wstring wfrom = win::LongPath(from), wto = win::LongPath(to);
  // A refusal is retried with a growing pause (capped, so gaps between readers are found),
  // about a second in all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  DWORD code = renameOnce(wfrom, wto);
  for (int pause = 1; code != ERROR_SUCCESS && refused(code) && std::chrono::steady_clock::now() < until;
       pause = std::min(pause * 2, 16)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    code = renameOnce(wfrom, wto);
  }
  if (code != ERROR_SUCCESS) return sysFail("rename", from + " " + to, code);
  return Ok();
}

Status CreateExclusive(const std::string& path, std::string_view content) {
  std::wstring w = win::LongPath(path);
  // CREATE_NEW fails on any name in the way, a link or junction included.
  win::Handle h(CreateFileW(w.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Fail("open " + path, kExists);
    return sysFail("open", path, code);
  }
  // A file left without its content would pass for someone else's: remove it.
  auto s = writeAndClose(h, path, content);
  if (!s) {
    h.reset();
    DeleteFileW(w.c_str());
  }
  return s;
}

Status WriteAtomic(const std::string& path, std::string_view bytes, Durability durability) {
  const std::string base = path + "." + std::to_string(CurrentPid());
  // A name in the way (left by an ended process that had our id, or planted) is not ours to
  // remove: under Wine a deletion goes through a file link to its target. Another name is.
  std::string tmp;
  std::wstring w;
  win::Handle h;
  for (int n = 0; n < 8 && !h.ok(); ++n) {
    tmp = base + (n == 0 ? "" : "-" + std::to_string(n)) + ".tmp";
    w = win::LongPath(tmp);
    h.reset(CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok() && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  if (!h.ok()) return sysFail("open", tmp, GetLastError());
  auto fail = [&](std::unexpected<Error> e) {
    h.reset();
    DeleteFileW(w.c_str());
    return e;
  };
  if (auto s = writeAll(h.get(), tmp, bytes); !s) return fail(std::unexpected(s.error()));
  if (durability == Durability::kFlushed && !FlushFileBuffers(h.get())) return fail(sysFail("sync", tmp, GetLastError()));
  if (!h.Close()) return fail(sysFail("close", tmp, GetLastError()));
  if (auto s = RenameReplace(tmp, path); !s) return fail(std::unexpected(s.error()));
  return Ok();
}

Status SetFileTimes(const std::string& path, timefmt::Time t) {
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return sysFail("chtimes", path, GetLastError());
  FILETIME ft = toFileTime(t);
  if (!SetFileTime(h.get(), nullptr, &ft, &ft)) return sysFail("chtimes", path, GetLastError());
  return Ok();
}

Result<timefmt::Time> ModTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::LongPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return sysFail("stat", path, GetLastError());
  }
  return fromFileTime(data.ftLastWriteTime);
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return Ok();
  std::wstring w = win::LongPath(path);
  while (w.size() > 1 && w.back() == L'\\') w.pop_back();
  if (isDir(w)) return Ok();
  // Below the root (drive or share, in either form) each missing folder is made in turn.
  size_t start = 0;
  if (w.starts_with(L"\\\\?\\UNC\\")) {
    start = w.find(L'\\', 8);                                    // after the server
    start = start == std::wstring::npos ? w.size() : w.find(L'\\', start + 1);  // after the share
  } else if (w.starts_with(L"\\\\?\\")) {
    start = w.find(L'\\', 4);  // after "C:"
  } else if (w.size() >= 2 && w[1] == L':') {
    start = 2;
  }
  if (start == std::wstring::npos) start = w.size();
  DWORD last = ERROR_SUCCESS;
  for (size_t at = w.find(L'\\', start + 1); ; at = w.find(L'\\', at + 1)) {
    std::wstring part = w.substr(0, at);
    if (part.size() > start && !CreateDirectoryW(part.c_str(), nullptr)) {
      last = GetLastError();
    } else {
      last = ERROR_SUCCESS;
    }
    if (at == std::wstring::npos) break;
  }
  if (last == ERROR_SUCCESS || isDir(w)) return Ok();
  if (last == ERROR_ALREADY_EXISTS) return Fail("mkdir " + path + ": not a directory");
  return sysFail("mkdir", path, last);
}

// Appenders also take an exclusive byte-range lock far past any real data, so whole appends
// stay whole even where the system places append-only writes without its own lock (Wine).
// Readers never touch that range and are not held up.
constexpr ULONGLONG kAppendLockOffset = 1ULL << 62;

Status AppendOnce(const std::string& path, std::string_view bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the current end.
  // FILE_READ_DATA only so the handle can take the lock.
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, kShareAll,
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
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return sysFail("open", path, GetLastError());
  return writeAndClose(h, path, bytes);
}

Result<std::string> ReadFile(const std::string& path) {
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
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
  std::wstring w = win::LongPath(path);
  if (!DeleteFileW(w.c_str())) {
    DWORD code = GetLastError();
    // A link or junction to a folder goes as a folder entry, never with the folder's content.
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) && RemoveDirectoryW(w.c_str())) {
      return Ok();
    }
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return sysFail("remove", path, code);
  }
  return Ok();
}

bool Exists(const std::string& path) { return GetFileAttributesW(win::LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Result<int64_t> FileSize(const std::string& path) {
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return sysFail("stat", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return sysFail("stat", path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Fail("stat " + path + ": not a regular file");
  return static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

Status SetWorkingDir(const std::string& path) {
  if (!SetCurrentDirectoryW(win::Widen(path).c_str())) return sysFail("chdir", path, GetLastError());
  return Ok();
}

// Reader

Result<Reader> Reader::Open(const std::string& path) {
  HANDLE h = CreateFileW(win::LongPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysFail("open", path, GetLastError());
  return Reader(path, reinterpret_cast<intptr_t>(h));
}

Reader::Reader(Reader&& o) noexcept : path_(std::move(o.path_)), handle_(std::exchange(o.handle_, -1)) {}

Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    path_ = std::move(o.path_);
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

Reader::~Reader() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<int64_t> Reader::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return sysFail("stat", path_, GetLastError());
  return static_cast<int64_t>(size.QuadPart);
}

Result<timefmt::Time> Reader::ModTime() const {
  FILETIME written{};
  if (!GetFileTime(reinterpret_cast<HANDLE>(handle_), nullptr, nullptr, &written)) {
    return sysFail("stat", path_, GetLastError());
  }
  return fromFileTime(written);
}

Result<size_t> Reader::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Fail("read " + path_ + ": negative offset");
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return sysFail("read", path_, code);
  }
  return static_cast<size_t>(got);
}

// Folders

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  std::wstring pattern = win::LongPath(path);
  if (!pattern.ends_with(L"\\")) pattern += L"\\";
  pattern += L"*";
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};
    return sysFail("open", path, code);
  }
  std::vector<DirEntry> out;
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    EntryKind kind = EntryKind::kFile;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) kind = EntryKind::kLink;
    else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) kind = EntryKind::kDir;
    else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) kind = EntryKind::kOther;
    out.push_back({win::Narrow(name), kind});
  } while (FindNextFileW(h, &fd));
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return sysFail("read", path, code);
  return out;
}

// RemoveIf

namespace {

std::atomic<unsigned> asideCounter{0};

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The identity of whatever the name stands for now (a link as itself).
bool infoOf(const std::wstring& w, BY_HANDLE_FILE_INFORMATION& info) {
  win::Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.ok() && GetFileInformationByHandle(h.get(), &info);
}

// A byte-range lock on the file itself, far past its content: every RemoveIf of one file
// holds it from its look to its removal, so they take turns. It ends with the handle, also
// when the process dies.
class FileTurn {
 public:
  explicit FileTurn(HANDLE h) : h_(h) {
    at_.Offset = 0;
    at_.OffsetHigh = 0x40000000;  // 1 << 62
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      OVERLAPPED at = at_;
      if (LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        held_ = true;
        return;
      }
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  ~FileTurn() {
    if (held_) UnlockFileEx(h_, 0, 1, 0, &at_);
  }
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE h_;
  OVERLAPPED at_{};
  bool held_ = false;
};

}  // namespace

Removal RemoveIf(const std::string& path, const std::function<bool(const FileView&)>& judge) {
  const std::wstring w = win::LongPath(path);
  win::Handle h(CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) {
    DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Removal::kAbsent : Removal::kFailed;
  }
  FileTurn turn(h.get());
  if (!turn.held()) return Removal::kFailed;
  // Our turn: the file we hold is judged only while the name still stands for it. Nobody
  // else removes it or renames it until we are done (releases and breaks take turns too).
  BY_HANDLE_FILE_INFORMATION info{}, now{};
  if (!GetFileInformationByHandle(h.get(), &info)) return Removal::kFailed;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return Removal::kFailed;
  if (!infoOf(w, now) || !sameFile(info, now)) return Removal::kAbsent;  // broken by another meanwhile
  FileView view;
  char buf[4096];
  DWORD n = 0;
  OVERLAPPED at{};
  if (::ReadFile(h.get(), buf, sizeof buf, &n, &at)) view.content.assign(buf, n);
  view.modified = fromFileTime(info.ftLastWriteTime);
  if (!judge(view)) return Removal::kKept;
  // Aside under a name of our own, so the name is free at once even while others still
  // have the file open, then removed there.
  const std::wstring aside = win::LongPath(path + "." + std::to_string(CurrentPid()) + "." +
                                           std::to_string(asideCounter++) + ".gone");
  if (!MoveFileExW(w.c_str(), aside.c_str(), 0)) return Removal::kFailed;
  if (!infoOf(aside, now) || !sameFile(info, now)) {
    MoveFileExW(aside.c_str(), w.c_str(), 0);  // not ours to remove: put it back
    return Removal::kKept;
  }
  DeleteFileW(aside.c_str());
  return Removal::kRemoved;
}

}  // namespace quorvane::platform
