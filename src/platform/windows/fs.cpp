#include "platform/fs.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shared.h"
#include "platform/system.h"
#include "platform/windows/delete.h"
#include "platform/windows/filetime.h"
#include "platform/windows/handle.h"
#include "platform/windows/longpath.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

const Error kExists{"file exists"};

namespace {

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, DWORD code) {
  return Fail(op + " " + path + ": " + win::ErrorText(code));
}

using win::FromFileTime;
using win::ToFileTime;

Status writeAndClose(win::Handle& h, const std::string& path, std::string_view bytes) {
  if (auto s = win::WriteAll(h.get(), path, bytes); !s) return s;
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
  if (auto s = win::WriteAll(h.get(), tmp, bytes); !s) return fail(std::unexpected(s.error()));
  if (durability == Durability::kFlushed && !FlushFileBuffers(h.get())) return fail(sysFail("sync", tmp, GetLastError()));
  if (!h.Close()) return fail(sysFail("close", tmp, GetLastError()));
  if (auto s = RenameReplace(tmp, path); !s) return fail(std::unexpected(s.error()));
  return Ok();
}

Status SetFileTimes(const std::string& path, timefmt::Time t) {
  win::Handle h(CreateFileW(win::LongPath(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return sysFail("chtimes", path, GetLastError());
  FILETIME ft = ToFileTime(t);
  if (!SetFileTime(h.get(), nullptr, &ft, &ft)) return sysFail("chtimes", path, GetLastError());
  return Ok();
}

Result<timefmt::Time> ModTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win::LongPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return sysFail("stat", path, GetLastError());
  }
  return FromFileTime(data.ftLastWriteTime);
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
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return sysFail("open", path, GetLastError());
  // The name itself was opened: a reparse point there is refused, never written through.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return sysFail("stat", path, GetLastError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return Fail("open " + path + ": a link or reparse point");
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
  return FromFileTime(written);
}

Result<size_t> Reader::ReadSome(int64_t offset, char* buf, size_t n) const {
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
  view.modified = FromFileTime(info.ftLastWriteTime);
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

// Deleting through a handle

namespace quorvane::platform::win {

namespace {

constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;           // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionPosix = 0x2;            // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE

std::atomic<bool> dispositionExOffered{true};

}  // namespace

DWORD DeleteOpenFile(HANDLE h) {
  if (dispositionExOffered.load(std::memory_order_relaxed)) {
    // A user may mark their record read-only; the name also goes at once, open or not.
    DWORD flags = kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly;
    if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &flags, sizeof flags)) return ERROR_SUCCESS;
    DWORD code = GetLastError();
    if (code == ERROR_DELETE_PENDING) return ERROR_SUCCESS;
    if (!unsupported(code)) return code;
    dispositionExOffered.store(false, std::memory_order_relaxed);
  }
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disp{};
  disp.DeleteFile = TRUE;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &disp, sizeof disp)) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  return code == ERROR_DELETE_PENDING ? ERROR_SUCCESS : code;
}

}  // namespace quorvane::platform::win

// Files of one account in shared folders

namespace quorvane::platform {

namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = win::Narrow(text);
  LocalFree(text);
  return out;
}

// The token's user (the account the process runs for), as a SID in a buffer.
std::vector<unsigned char> tokenUser() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  win::Handle tok(raw);
  DWORD len = 0;
  GetTokenInformation(tok.get(), TokenUser, nullptr, 0, &len);
  std::vector<unsigned char> buf(len);
  if (len == 0 || !GetTokenInformation(tok.get(), TokenUser, buf.data(), len, &len)) return {};
  return buf;
}

PSID userSid(std::vector<unsigned char>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
}

std::string realAccount() {
  static const std::string id = [] {
    auto buf = tokenUser();
    PSID sid = userSid(buf);
    return sid == nullptr ? std::string() : sidText(sid);
  }();
  return id;
}

std::string accountNow() {
  std::string fake = shared::AccountOverride();
  return fake.empty() ? realAccount() : fake;
}

std::unexpected<Error> linkedFail(const std::string& what) { return Fail(what, kLinked); }

std::unexpected<Error> belowFail(const std::string& op, const std::string& what, DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DELETE_PENDING)
    return Fail(op + " " + what, kNoFile);
  return sysFail(op, what, code);
}

// Wine opens the target of a host link to a folder even with FILE_FLAG_OPEN_REPARSE_POINT;
// its listing and path attributes still show the reparse point.
bool listedAsLink(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  WIN32_FIND_DATAW fd{};
  HANDLE f = FindFirstFileExW(path.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) return false;
  FindClose(f);
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool reparse(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || tag.ReparseTag != 0);
}

// The folders from root down to the file's, each checked on its handle and held open
// without delete sharing: none can be renamed away or swapped while we work inside.
struct Below {
  std::vector<win::Handle> held;
  std::wstring folder;
  std::string name;
  std::string what;
  std::wstring file() const { return folder + L"\\" + win::Widen(name); }
};

Result<Below> walkBelow(const std::string& root, const std::string& rel, bool make) {
  Below b;
  // Named in messages as the system writes paths.
  b.what = root + "\\" + rel;
  std::replace(b.what.begin(), b.what.end(), '/', '\\');
  auto split = shared::Elements(rel, shared::kRefusedInElement);
  if (!split) return Fail(b.what + ": not a plain relative path");
  const std::vector<std::string>& elems = *split;
  if (elems.empty()) return Fail(b.what + ": no file named");
  b.folder = win::LongPath(root);
  while (!b.folder.empty() && (b.folder.back() == L'\\' || b.folder.back() == L'/')) b.folder.pop_back();
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    b.folder += L"\\" + win::Widen(elems[i]);
    win::Handle h;
    for (int attempt = 0; attempt < 2 && !h.ok(); ++attempt) {
      h.reset(CreateFileW(b.folder.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (h.ok()) break;
      DWORD code = GetLastError();
      if (!(make && attempt == 0 && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)))
        return belowFail("open", b.what, code);
      if (!CreateDirectoryW(b.folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return sysFail("mkdir", b.what, GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return sysFail("stat", b.what, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || reparse(h.get()) || listedAsLink(b.folder))
      return linkedFail(b.what);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return Fail(b.what + ": " + elems[i] + " is not a folder");
    b.held.push_back(std::move(h));
  }
  b.name = elems.back();
  return b;
}

Result<std::string> ownerOf(HANDLE h, const std::string& what) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (r != ERROR_SUCCESS) return sysFail("owner of", what, r);
  std::string text = owner == nullptr ? "" : sidText(owner);
  LocalFree(sd);
  return text;
}

// A file we may take: a plain file (no reparse point, no device) of this account, with one name.
Status checkOwn(HANDLE h, const std::string& what) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return sysFail("stat", what, GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || reparse(h)) return linkedFail(what);
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK)
    return Fail(Error::WithCause(what + ": not a regular file", kNotOurs));
  auto owner = ownerOf(h, what);
  if (!owner) return std::unexpected(owner.error());
  if (*owner != accountNow()) return Fail(what, kNotOurs);
  if (info.nNumberOfLinks != 1) return Fail(Error::WithCause(what + ": has another name", kNotOurs));
  return Ok();
}

// Opens the name itself (never what a reparse point names) and checks it. READ_CONTROL
// is always asked for: the owner is read through the handle.
Result<win::Handle> openOwn(const Below& b, DWORD access, DWORD disposition, DWORD share = kShareAll) {
  std::wstring path = b.file();
  if (disposition == OPEN_EXISTING && listedAsLink(path)) return linkedFail(b.what);
  win::Handle h(CreateFileW(path.c_str(), access | READ_CONTROL | SYNCHRONIZE, share, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) {
    // Say what is in the way: a folder cannot be opened as a file at all.
    DWORD code = GetLastError();
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return linkedFail(b.what);
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return Fail(Error::WithCause(b.what + ": not a regular file", kNotOurs));
    // A file this account may not open is another's (its access list says so).
    if (code == ERROR_ACCESS_DENIED) return Fail(Error::WithCause(b.what + ": access denied", kNotOurs));
    return belowFail("open", b.what, code);
  }
  if (listedAsLink(path)) return linkedFail(b.what);
  if (auto s = checkOwn(h.get(), b.what); !s) return std::unexpected(s.error());
  return h;
}

// The security attributes of a new file: owned by the token's user (an elevated
// administrator's files would otherwise belong to the Administrators group), its access
// list inherited from the folder.
class OwnedByUser {
 public:
  OwnedByUser() : user_(tokenUser()) {
    InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
    if (PSID sid = userSid(user_)) SetSecurityDescriptorOwner(&sd_, sid, FALSE);
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
  }
  OwnedByUser(const OwnedByUser&) = delete;
  OwnedByUser& operator=(const OwnedByUser&) = delete;
  SECURITY_ATTRIBUTES* get() { return &sa_; }

 private:
  std::vector<unsigned char> user_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

// A new file, created exclusively under the name, owned by this account.
Result<win::Handle> createNew(const std::wstring& path, const std::string& what, DWORD share) {
  OwnedByUser attrs;
  win::Handle h(CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | READ_CONTROL, share, attrs.get(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Fail("open " + what, kExists);
    return belowFail("open", what, code);
  }
  return h;
}

// Whatever holds the name now may be replaced only when it is ours; none is fine too.
Status mayReplace(const Below& b, const std::string& name) {
  Below other{{}, b.folder, name, b.what};
  auto h = openOwn(other, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (!h && h.error().Is(kNoFile)) return Ok();
  if (!h) return std::unexpected(h.error());
  return Ok();
}

DWORD renameHandleOnce(HANDLE h, const std::wstring& to) {
  if (renameHandle(h, to, kFileRenameInfoEx, kRenameReplace | kRenamePosix)) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  if (!unsupported(code)) return code;
  return renameHandle(h, to, FileRenameInfo, TRUE) ? ERROR_SUCCESS : GetLastError();
}

// As RenameReplace: a refusal while others hold the target is tried again for about a second.
Status renameTo(HANDLE h, const std::wstring& to, const std::string& what) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  DWORD code = renameHandleOnce(h, to);
  for (int pause = 1; code != ERROR_SUCCESS && refused(code) && std::chrono::steady_clock::now() < until;
       pause = std::min(pause * 2, 16)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    code = renameHandleOnce(h, to);
  }
  if (code != ERROR_SUCCESS) return sysFail("rename", what, code);
  return Ok();
}

}  // namespace

std::string AccountId() { return accountNow(); }

Status BecomeUnusedAccountForTesting() { return Fail("another account is made only on POSIX"); }

Status AppendOwn(const std::string& root, const std::string& rel, std::string_view bytes) {
  auto b = walkBelow(root, rel, true);
  if (!b) return std::unexpected(b.error());
  if (bytes.size() > 0xFFFFFFFFu) return Fail("write " + b->what + ": too large for one write");
  win::Handle h;
  if (auto made = createNew(b->file(), b->what, kShareAll)) {
    h = std::move(*made);
  } else if (made.error().Is(kExists)) {
    auto opened = openOwn(*b, FILE_APPEND_DATA | FILE_READ_DATA, OPEN_EXISTING);
    if (!opened) return std::unexpected(opened.error());
    h = std::move(*opened);
  } else {
    return std::unexpected(made.error());
  }
  // Our own new file is written at its end as well.
  LARGE_INTEGER end{};
  if (!SetFilePointerEx(h.get(), end, nullptr, FILE_END)) return sysFail("seek", b->what, GetLastError());
  OVERLAPPED lockAt{};
  lockAt.Offset = static_cast<DWORD>(kAppendLockOffset & 0xFFFFFFFFu);
  lockAt.OffsetHigh = static_cast<DWORD>(kAppendLockOffset >> 32);
  bool locked = LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt) != FALSE;
  // A new file's handle has write access, not append only: the end is taken under the lock.
  if (locked) (void)SetFilePointerEx(h.get(), end, nullptr, FILE_END);
  DWORD n = 0;
  BOOL wrote = ::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  DWORD code = GetLastError();
  if (locked) UnlockFileEx(h.get(), 0, 1, 0, &lockAt);
  if (!wrote) return sysFail("write", b->what, code);
  if (n != bytes.size()) return Fail("write " + b->what + ": short write");
  if (!h.Close()) return sysFail("close", b->what, GetLastError());
  return Ok();
}

Status ReplaceOwn(const std::string& root, const std::string& rel, std::string_view bytes, Durability durability) {
  auto b = walkBelow(root, rel, true);
  if (!b) return std::unexpected(b.error());
  if (auto s = mayReplace(*b, b->name); !s) return s;
  const std::string base = b->name + "." + std::to_string(CurrentPid());
  std::string tmp;
  Result<win::Handle> h = Fail("no temporary");
  for (int n = 0; n < 8; ++n) {
    tmp = base + (n == 0 ? "" : "-" + std::to_string(n)) + ".tmp";
    h = createNew(b->folder + L"\\" + win::Widen(tmp), b->what, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (h || !h.error().Is(kExists)) break;
  }
  if (!h) return std::unexpected(h.error());
  auto fail = [&](std::unexpected<Error> e) {
    (void)win::DeleteOpenFile(h->get());
    return e;
  };
  if (auto s = win::WriteAll(h->get(), b->what, bytes); !s) return fail(std::unexpected(s.error()));
  if (durability == Durability::kFlushed && !FlushFileBuffers(h->get()))
    return fail(sysFail("sync", b->what, GetLastError()));
  // Renamed through the handle that wrote it: the bytes checked are the bytes in place.
  if (auto s = renameTo(h->get(), b->file(), b->what); !s) return fail(std::unexpected(s.error()));
  if (!h->Close()) return sysFail("close", b->what, GetLastError());
  return Ok();
}

Status CreateOwn(const std::string& root, const std::string& rel, std::string_view content) {
  auto b = walkBelow(root, rel, true);
  if (!b) return std::unexpected(b.error());
  auto h = createNew(b->file(), b->what, kShareAll);
  if (!h) return std::unexpected(h.error());
  if (auto s = win::WriteAll(h->get(), b->what, content); !s) {
    (void)win::DeleteOpenFile(h->get());
    return s;
  }
  if (!h->Close()) return sysFail("close", b->what, GetLastError());
  return Ok();
}

Result<std::string> ReadOwn(const std::string& root, const std::string& rel, size_t cap) {
  auto b = walkBelow(root, rel, false);
  if (!b) return std::unexpected(b.error());
  auto h = openOwn(*b, GENERIC_READ, OPEN_EXISTING);
  if (!h) return std::unexpected(h.error());
  HANDLE file = h->get();
  return shared::ReadToEnd(b->what, cap, [&](char* buf, size_t n) -> Result<size_t> {
    DWORD got = 0;
    if (!::ReadFile(file, buf, static_cast<DWORD>(n), &got, nullptr)) return sysFail("read", b->what, GetLastError());
    return static_cast<size_t>(got);
  });
}

Result<Reader> Reader::OpenOwn(const std::string& root, const std::string& rel) {
  auto b = walkBelow(root, rel, false);
  if (!b) return std::unexpected(b.error());
  auto h = openOwn(*b, GENERIC_READ, OPEN_EXISTING);
  if (!h) return std::unexpected(h.error());
  return Reader(b->what, reinterpret_cast<intptr_t>(h->release()));
}

Status RenameOwn(const std::string& root, const std::string& rel, const std::string& new_name) {
  if (new_name.empty() || new_name.find_first_of("/\\:") != std::string::npos || new_name == "." || new_name == "..")
    return Fail("rename " + root + "/" + rel + ": not a plain name: " + new_name);
  auto b = walkBelow(root, rel, false);
  if (!b) return std::unexpected(b.error());
  auto h = openOwn(*b, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (!h) return std::unexpected(h.error());
  if (auto s = mayReplace(*b, new_name); !s) return s;
  return renameTo(h->get(), b->folder + L"\\" + win::Widen(new_name), b->what);
}

Status RemoveOwn(const std::string& root, const std::string& rel) {
  auto b = walkBelow(root, rel, false);
  if (!b) return b.error().Is(kNoFile) ? Ok() : Status(std::unexpected(b.error()));
  auto h = openOwn(*b, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
  if (!h) return h.error().Is(kNoFile) ? Ok() : Status(std::unexpected(h.error()));
  if (DWORD code = win::DeleteOpenFile(h->get()); code != ERROR_SUCCESS) return sysFail("remove", b->what, code);
  return Ok();
}

Removal RemoveOwnIf(const std::string& root, const std::string& rel,
                    const std::function<bool(const FileView&)>& judge) {
  auto b = walkBelow(root, rel, false);
  if (!b) return b.error().Is(kNoFile) ? Removal::kAbsent : Removal::kFailed;
  auto h = openOwn(*b, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
  if (!h) return h.error().Is(kNoFile) ? Removal::kAbsent : Removal::kFailed;
  FileTurn turn(h->get());
  if (!turn.held()) return Removal::kFailed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h->get(), &info)) return Removal::kFailed;
  FileView view;
  char buf[4096];
  DWORD n = 0;
  OVERLAPPED at{};
  if (::ReadFile(h->get(), buf, sizeof buf, &n, &at)) view.content.assign(buf, n);
  view.modified = FromFileTime(info.ftLastWriteTime);
  if (!judge(view)) return Removal::kKept;
  // The handle judged is the one renamed aside (the name is free at once) and deleted.
  std::string aside =
      b->name + "." + std::to_string(CurrentPid()) + "." + std::to_string(asideCounter++) + ".gone";
  if (!renameTo(h->get(), b->folder + L"\\" + win::Widen(aside), b->what)) return Removal::kFailed;
  return win::DeleteOpenFile(h->get()) == ERROR_SUCCESS ? Removal::kRemoved : Removal::kFailed;
}

Status TouchOwn(const std::string& root, const std::string& rel, timefmt::Time t) {
  auto b = walkBelow(root, rel, false);
  if (!b) return std::unexpected(b.error());
  auto h = openOwn(*b, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (!h) return std::unexpected(h.error());
  FILETIME ft = ToFileTime(t);
  if (!SetFileTime(h->get(), nullptr, &ft, &ft)) return sysFail("chtimes", b->what, GetLastError());
  return Ok();
}

bool OwnExists(const std::string& root, const std::string& rel) {
  auto b = walkBelow(root, rel, false);
  return b && openOwn(*b, FILE_READ_ATTRIBUTES, OPEN_EXISTING).has_value();
}

}  // namespace quorvane::platform
