// File-system operations whose behaviour differs between the systems. Paths are UTF-8;
// "/" and (on Windows) "\" both separate elements. On Windows absolute paths are used in
// their long form (\\?\, \\?\UNC\), so no length limit of 260 applies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvane::platform {

// Renames from over to, replacing an existing file. On Windows a rename that the system
// refuses because someone has the target open (readers, antivirus, the indexer) is retried
// for about a second, and the POSIX-semantics rename is used where the system offers it.
Status RenameReplace(const std::string& from, const std::string& to);
// Creates the file, failing when the name exists in any form, a link included (kExists
// then); writes content and closes it. Never writes through a link.
extern const Error kExists;
Status CreateExclusive(const std::string& path, std::string_view content);

// Whether a whole-file replacement reaches the disk before it takes the target's name.
enum class Durability { kCached, kFlushed };
// Replaces path with bytes through "<path>.<pid>.tmp": the temporary is created exclusively,
// never through a link (a name in the way, left by an ended process with the same id or
// planted, is left alone and "<path>.<pid>-<n>.tmp" used instead), flushed when asked, then
// renamed over path. The temporary never outlives a failure. The folder must exist.
Status WriteAtomic(const std::string& path, std::string_view bytes, Durability durability);

// Sets the access and modification times.
Status SetFileTimes(const std::string& path, timefmt::Time t);
// The modification time; an error when the file cannot be read.
Result<timefmt::Time> ModTime(const std::string& path);
// Creates the folder with its missing parents (0755).
Status MakeDirs(const std::string& path);
// Appends the bytes with one write (O_APPEND / FILE_APPEND_DATA), creating the file.
Status AppendOnce(const std::string& path, std::string_view bytes);
// Writes (creating or truncating) the file.
Status WriteFile(const std::string& path, std::string_view bytes);
Result<std::string> ReadFile(const std::string& path);
// Removes a file; absence is not an error.
Status RemoveFile(const std::string& path);
bool Exists(const std::string& path);
// The size of the file the path names (following links); an error for anything that is
// not a regular file.
Result<int64_t> FileSize(const std::string& path);
// Makes path the process's working folder.
Status SetWorkingDir(const std::string& path);

// A file opened for reading at chosen offsets. Others may read, write, rename and delete
// it meanwhile (FILE_SHARE_READ|WRITE|DELETE on Windows).
class Reader {
 public:
  static Result<Reader> Open(const std::string& path);
  // Opens as ReadOwn does (no link on the way, this account's file only).
  static Result<Reader> OpenOwn(const std::string& root, const std::string& rel);
  Reader(Reader&& o) noexcept;
  Reader& operator=(Reader&& o) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();
  Result<int64_t> Size() const;
  // The modification time of the file opened (not of whatever the name names now).
  Result<timefmt::Time> ModTime() const;
  // Up to n bytes at offset into buf; 0 at the end of the file.
  [[nodiscard]] Result<size_t> ReadSome(int64_t offset, char* buf, size_t n) const;
  // Exactly n bytes at offset; fewer is an error.
  [[nodiscard]] Status ReadExactly(int64_t offset, char* buf, size_t n) const;

 private:
  Reader(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  intptr_t handle_;
};

// A folder entry as the folder itself has it: a link, junction or other reparse point is
// kLink, never what it points at.
enum class EntryKind { kFile, kDir, kLink, kOther };
struct DirEntry {
  std::string name;
  EntryKind kind;
};
// The entries of a folder ("." and ".." left out), in no particular order.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Files one account keeps in folders every account can write (spool/, logs/,
// recorder-state/). root is a folder the caller trusts (the data folder); rel is
// "/"-separated below it, without "." or "..". No element of rel is ever followed: each
// folder is opened without following, relative to the one before it (O_NOFOLLOW and openat;
// Windows: FILE_FLAG_OPEN_REPARSE_POINT, then the attributes checked on the handle, each
// folder held without delete sharing until the operation is over), and a link or reparse
// point anywhere is refused with kLinked. Missing folders are made (0755). A file is
// created private to the account (0600; Windows: owned by the token's user, its access
// inherited from the folder); an existing one is taken only when this account owns it and
// it has no second name (no hard link to elsewhere), otherwise kNotOurs, and nothing of it
// is read or changed. Other accounts' files are left where they are.
extern const Error kLinked;   // "is a link or reparse point"
extern const Error kNotOurs;  // "belongs to another account"
// A missing file (or folder on the way) for ReadOwn, OpenOwn, RenameOwn.
extern const Error kNoFile;

// Appends with one write, as AppendOnce.
[[nodiscard]] Status AppendOwn(const std::string& root, const std::string& rel, std::string_view bytes);
// Replaces the file whole through an exclusive temporary beside it (as WriteAtomic). An
// existing file of another account is not replaced (kNotOurs).
[[nodiscard]] Status ReplaceOwn(const std::string& root, const std::string& rel, std::string_view bytes,
                                Durability durability = Durability::kCached);
// Creates the file exclusively (kExists when the name is taken in any form).
[[nodiscard]] Status CreateOwn(const std::string& root, const std::string& rel, std::string_view content);
// The whole file, at most cap bytes (a larger one is an error).
[[nodiscard]] Result<std::string> ReadOwn(const std::string& root, const std::string& rel, size_t cap);
// Renames the file to another name in its folder (replacing what is there only when that
// is a file of ours too).
[[nodiscard]] Status RenameOwn(const std::string& root, const std::string& rel, const std::string& new_name);
// Removes the file; a missing one is no error.
[[nodiscard]] Status RemoveOwn(const std::string& root, const std::string& rel);
// Sets the file's access and modification times.
[[nodiscard]] Status TouchOwn(const std::string& root, const std::string& rel, timefmt::Time t);
// Whether rel names a file of this account (a quick look; the operations check again).
bool OwnExists(const std::string& root, const std::string& rel);

// This process's account as text: the effective uid in decimal; Windows: the token's user
// SID (S-1-5-21-...). Used in the names of per-account logs.
std::string AccountId();
// Tests only: makes the owner checks take id as this process's account, so a file this
// process made passes for another account's (Wine cannot show two accounts). Empty: the
// real one.
void SetAccountForTesting(std::string id);
// Tests only, POSIX as root: makes this process, for good, an account no one uses (the
// first uid and gid from 61000 up that name no user and group; no other groups), so a
// test child can act as a second account without a real user. Fails elsewhere.
[[nodiscard]] Status BecomeUnusedAccountForTesting();

// What RemoveIf saw of a file.
struct FileView {
  std::string content;  // its first 4096 bytes
  timefmt::Time modified;
};
enum class Removal { kRemoved, kKept, kAbsent, kFailed };
// Looks at the file and removes it when judge says so, as one file: a file that takes the
// name in between is never the one removed. Callers on one file take turns from the look to
// the removal (a byte-range lock on the file on Windows, the folder's advisory lock
// elsewhere); the file is renamed aside, checked to be the one judged, and removed there.
Removal RemoveIf(const std::string& path, const std::function<bool(const FileView&)>& judge);
// RemoveIf for a file of this account below root: another account's file, or a link, is
// never judged (kFailed); callers take turns with RemoveIf's.
Removal RemoveOwnIf(const std::string& root, const std::string& rel,
                    const std::function<bool(const FileView&)>& judge);

}  // namespace quorvane::platform
