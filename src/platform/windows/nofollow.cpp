#include "platform/nofollow.h"

#include <windows.h>

#include <filesystem>
#include <vector>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

const Error kLink{"is a link or reparse point"};

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, DWORD code) {
  return Fail(op + " " + path + ": " + win::ErrorText(code));
}
std::unexpected<Error> linkFail(const std::string& path) { return Fail(path, kLink); }

bool notFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// The attributes of the name itself (a link's own, never its target's).
DWORD attributes(const std::string& path) { return GetFileAttributesW(win::Widen(path).c_str()); }
bool isReparse(DWORD a) { return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// The `folders` nearest folders above a file, each checked and held open without delete
// sharing while the operation runs, so that none can be renamed away and replaced by a
// junction between the check and the use. missing: an element does not exist.
struct Folders {
  std::vector<win::Handle> held;
  bool missing = false;
};

Result<Folders> holdFolders(const std::string& path, int folders, bool create) {
  std::vector<fs::path> own;  // nearest first
  fs::path dir = FsPath(path).parent_path();
  for (int i = 0; i < folders && dir.has_relative_path(); ++i) {
    own.push_back(dir);
    dir = dir.parent_path();
  }
  Folders out;
  if (create && !dir.empty()) {
    if (auto s = MakeDirs(Utf8(dir)); !s) return std::unexpected(s.error());
  }
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    const std::string shown = Utf8(*it);
    const std::wstring w = win::Widen(shown);
    if (create && !CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return sysFail("mkdir", shown, GetLastError());
    win::Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.ok()) {
      DWORD code = GetLastError();
      if (isReparse(attributes(shown))) return linkFail(shown);
      if (notFound(code) && !create) {
        out.missing = true;
        return out;
      }
      return sysFail("open", shown, code);
    }
    // Both the handle's and the name's attributes: Wine reports a linked folder only by
    // name. While the handle is held the name cannot be given to anything else.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return sysFail("stat", shown, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || isReparse(attributes(shown))) return linkFail(shown);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(shown + ": not a folder");
    out.held.push_back(std::move(h));
  }
  return out;
}

// Creates the file exclusively and writes bytes; removed again when that fails.
Status createNew(const std::string& path, std::string_view bytes) {
  const std::wstring w = win::Widen(path);
  win::Handle h(CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) {
    DWORD code = GetLastError();
    if (isReparse(attributes(path))) return linkFail(path);
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return Fail("open " + path, kExists);
    return sysFail("open", path, code);
  }
  Status st = win::WriteAll(h.get(), path, bytes);
  if (st && !h.Close()) st = sysFail("close", path, GetLastError());
  if (!st) {
    h.reset();
    DeleteFileW(w.c_str());
  }
  return st;
}

// What stands at path: nothing, a plain file, or an error (a link, a folder).
Result<bool> plainFileAt(const std::string& path) {
  DWORD a = attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (notFound(code)) return false;
    return sysFail("stat", path, code);
  }
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return linkFail(path);
  if (a & FILE_ATTRIBUTE_DIRECTORY) return Fail(path + ": is a folder");
  return true;
}

}  // namespace

Result<std::optional<std::string>> ReadNoFollow(const std::string& path, int folders, size_t limit) {
  auto held = holdFolders(path, folders, false);
  if (!held) return std::unexpected(held.error());
  if (held->missing) return std::optional<std::string>();
  win::Handle h(CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) {
    DWORD code = GetLastError();
    if (notFound(code)) return std::optional<std::string>();
    if (isReparse(attributes(path))) return linkFail(path);
    return sysFail("open", path, code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return sysFail("stat", path, GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || isReparse(attributes(path))) return linkFail(path);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h.get()) != FILE_TYPE_DISK)
    return Fail(path + ": not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return sysFail("read", path, GetLastError());
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > limit) return Fail(path + ": larger than " + std::to_string(limit) + " bytes");
  }
  return std::optional<std::string>(std::move(out));
}

Status ReplaceNoFollow(const std::string& path, int folders, std::string_view bytes) {
  auto held = holdFolders(path, folders, true);
  if (!held) return std::unexpected(held.error());
  const std::string tmp = path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  Status made = createNew(tmp, bytes);
  if (!made && Is(made.error(), kExists)) {
    // A file of an earlier run of this process id; a link or anything else stays refused.
    auto plain = plainFileAt(tmp);
    if (plain && *plain && DeleteFileW(win::Widen(tmp).c_str())) made = createNew(tmp, bytes);
  }
  if (!made) return made;
  Status st = Ok();
  if (auto plain = plainFileAt(path); !plain) st = std::unexpected(plain.error());
  if (st && !MoveFileExW(win::Widen(tmp).c_str(), win::Widen(path).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    st = sysFail("rename", tmp + " " + path, GetLastError());
  }
  if (!st) DeleteFileW(win::Widen(tmp).c_str());
  return st;
}

Status CreateNoFollow(const std::string& path, int folders, std::string_view bytes) {
  auto held = holdFolders(path, folders, true);
  if (!held) return std::unexpected(held.error());
  return createNew(path, bytes);
}

Result<bool> RemoveNoFollow(const std::string& path, int folders) {
  auto held = holdFolders(path, folders, false);
  if (!held) return std::unexpected(held.error());
  if (held->missing) return false;
  auto plain = plainFileAt(path);
  if (!plain || !*plain) return plain;
  if (!DeleteFileW(win::Widen(path).c_str())) {
    DWORD code = GetLastError();
    if (notFound(code)) return false;
    return sysFail("remove", path, code);
  }
  return true;
}

}  // namespace quorvane::platform
