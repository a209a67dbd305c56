/*
 * File operations on POSIX in two families. The first takes plain paths; the second, the "Own"
 * functions, takes a trusted root and a relative path, and accepts only regular files of this
 * account that have a single name. The second family goes through walkBelow, which holds the
 * containing folder open, and then works relative to that descriptor, so a folder swapped in the
 * path can't redirect a later step. Replacements are written beside the target and renamed over
 * it, and conditional removals run under the folder's advisory lock. Failures come back as an
 * Error or a Removal value, with causes such as kExists, kNoFile, kLinked and kNotOurs for callers
 * to test.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/posix/fd.h"
#include "platform/shared.h"
#include "platform/system.h"

namespace quorvane::platform {

// Attached as the cause when an exclusive create finds the name taken, so callers can tell that
// from other failures.
const Error kExists{"file exists"};

namespace {

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, int err) {
  return Fail(op + " " + path + ": " + std::strerror(err));
}

// A descriptor closed on scope exit unless released by Close.
using posix::Fd;

// The close result counts as part of the write, because some file systems report a delayed write
// error only there. If the write fails, the caller's Fd still closes the descriptor.
Status writeAndClose(Fd& fd, const std::string& path, std::string_view bytes) {
  if (!posix::WriteAll(fd.get(), bytes)) return sysFail("write", path, errno);
  if (fd.Close() != 0) return sysFail("close", path, errno);
  return Ok();
}

}  // namespace

// Replaces an existing target in one step. Both names must be on one file system, or rename fails
// with EXDEV.
Status RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysFail("rename", from + " " + to, errno);
  return Ok();
}

Status CreateExclusive(const std::string& path, std::string_view content) {
  // O_EXCL also fails on a link in the name's place, dangling or not.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.ok()) {
    if (errno == EEXIST) return Fail("open " + path, kExists);
    return sysFail("open", path, errno);
  }
  // A file left without its content would pass for someone else's: remove it.
  auto s = writeAndClose(fd, path, content);
  // s was built before this unlink, so it still reports the write or close error.
  if (!s) ::unlink(path.c_str());
  return s;
}

// Writes a temporary file beside path and renames it over, so a reader sees either the old content
// or the new, not a mix. The temporary must share path's folder for the rename to stay within one
// file system.
Status WriteAtomic(const std::string& path, std::string_view bytes, Durability durability) {
  const std::string base = path + "." + std::to_string(CurrentPid());
  // A name in the way (left by an ended process that had our id, or planted) is not ours to
  // remove; another name is.
  std::string tmp;
  Fd fd(-1);
  // For path "a" and process 7 the names tried are a.7.tmp, a.7-1.tmp and so on up to a.7-7.tmp.
  // An error other than EEXIST stops the search at once, and errno then still belongs to the last
  // open.
  for (int n = 0; n < 8 && !fd.ok(); ++n) {
    tmp = base + (n == 0 ? "" : "-" + std::to_string(n)) + ".tmp";
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.ok() && errno != EEXIST) break;
  }
  if (!fd.ok()) return sysFail("open", tmp, errno);
  // The error passed in is already built from errno, so the unlink can't change what is reported.
  // From here on each failure must leave through this helper, or the temporary file stays behind.
  auto fail = [&](std::unexpected<Error> e) {
    ::unlink(tmp.c_str());
    return e;
  };
  if (!posix::WriteAll(fd.get(), bytes)) return fail(sysFail("write", tmp, errno));
  // The flush has to come before the rename: otherwise a power loss could leave the final name
  // pointing at content that never reached the disk.
  if (durability == Durability::kFlushed && ::fsync(fd.get()) != 0) return fail(sysFail("sync", tmp, errno));
  if (fd.Close() != 0) return fail(sysFail("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysFail("rename", tmp + " " + path, errno));
  return Ok();
}

Status SetFileTimes(const std::string& path, timefmt::Time t) {
  auto ns = t.time_since_epoch().count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 give a negative remainder, which
  // utimensat rejects. For -1 ns the parts are 0 s and -1 ns; borrowing a second makes them -1 s
  // and 999999999 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  // Access and modification time are both set to t.
  timespec times[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return sysFail("chtimes", path, errno);
  return Ok();
}

// Follows links, so the time is that of the target.
Result<timefmt::Time> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return timefmt::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(ns));
}

// Creates the folder and any missing parents, and succeeds if it is already there. For "a/b/c/"
// with only "a" present, it trims the slash, recurses to "a/b", which recurses to "a" and returns,
// then makes "a/b" and "a/b/c".
Status MakeDirs(const std::string& path) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + path + ": not a directory");
  }
  // Parents first; a missing parent is the only reason to recurse.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // A slash at position 0 means the parent is the root, which needs no making; a name without a
  // slash has the working folder as its parent.
  if (auto slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(trimmed.substr(0, slash)); !s) return s;
  }
  // EEXIST is accepted because another process may make the same folder between the stat above and
  // this call.
  if (::mkdir(trimmed.c_str(), 0755) != 0 && errno != EEXIST) return sysFail("mkdir", path, errno);
  return Ok();
}

Status AppendOnce(const std::string& path, std::string_view bytes) {
  // Never through a link at the name (O_NONBLOCK: nor blocked by a FIFO there).
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd.ok()) return sysFail("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  // One write call: with O_APPEND the kernel places it whole at the end.
  ssize_t n;
  // EINTR means that nothing was written yet, so repeating the call can't double the bytes.
  do {
    n = ::write(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sysFail("write", path, errno);
  // The rest isn't sent in a second write, since another appender's bytes could land between the
  // two halves. The part already written stays in the file.
  if (static_cast<size_t>(n) != bytes.size()) return Fail("write " + path + ": short write");
  if (fd.Close() != 0) return sysFail("close", path, errno);
  return Ok();
}

// Truncates and writes in place, following links, so a reader may meet an empty or partial file.
// Use WriteAtomic where that matters.
Status WriteFile(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return sysFail("open", path, errno);
  return writeAndClose(fd, path, bytes);
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return sysFail("open", path, errno);
  std::string out;
  char buf[65536];
  // Reads until read returns 0 instead of relying on a size, so files that grow or report a size
  // of 0 are read to their end as well.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A file that is already gone counts as removed. For a link, the link goes and its target stays.
Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysFail("remove", path, errno);
  return Ok();
}

// False for a dangling link, and also when stat fails for another reason, such as a folder that
// may not be searched.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Fail("stat " + path + ": not a regular file");
  return static_cast<int64_t>(st.st_size);
}

// Changes the folder for the whole process, so relative paths used by other threads move with it.
Status SetWorkingDir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return sysFail("chdir", path, errno);
  return Ok();
}

// Reader

Result<Reader> Reader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", path, errno);
  return Reader(path, fd);
}

// The source is left with -1, which its destructor skips, so the descriptor has one owner at a
// time.
Reader::Reader(Reader&& o) noexcept : path_(std::move(o.path_)), handle_(std::exchange(o.handle_, -1)) {}

Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = std::move(o.path_);
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

Reader::~Reader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<int64_t> Reader::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return sysFail("stat", path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Result<timefmt::Time> Reader::ModTime() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return sysFail("stat", path_, errno);
  auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return timefmt::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(ns));
}

// May return less than n, and 0 at the end of the file. It uses no shared file position, which is
// why it can be const.
Result<size_t> Reader::ReadSome(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Fail("read " + path_ + ": negative offset");
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return sysFail("read", path_, errno);
  }
}

// Folders

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return sysFail("open", path, errno);
  DIR* d = ::fdopendir(dir.get());
  // Until fdopendir succeeds the Fd still owns the descriptor and closes it on this return;
  // afterwards the DIR owns it, hence the release below. Keeping both owners would close it twice.
  if (d == nullptr) return sysFail("open", path, errno);
  int dfd = dir.get();
  (void)dir.release();
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    EntryKind kind = EntryKind::kOther;
    // Looks at the entry itself, so a link is listed as a link whatever it points to. An entry
    // that vanishes before this call is still listed, as kOther.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) kind = EntryKind::kLink;
      else if (S_ISDIR(st.st_mode)) kind = EntryKind::kDir;
      else if (S_ISREG(st.st_mode)) kind = EntryKind::kFile;
    }
    out.push_back({std::string(name), kind});
    // readdir returns null both at the end and on error, and only errno tells them apart, so a
    // leftover from fstatat or push_back must be cleared before the next call.
    errno = 0;
  }
  // Saved now because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return sysFail("read", path, err);
  return out;
}

// RemoveIf

namespace {

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the result can always be opened as a
// folder.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The folder's advisory lock, held while a file in it is looked at and removed. It goes
// with the process, so a crash never leaves it held; a holder that keeps it past the bound
// makes the caller give up.
class FolderGuard {
 public:
  // Polls without blocking every 200 microseconds for up to two seconds. Each guard opens the
  // folder anew, and flock belongs to that opening, so two threads of one process exclude each
  // other too. Callers must check held(), as a failed open or a timeout only leaves it false.
  explicit FolderGuard(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.ok()) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  ~FolderGuard() {
    // Runs before fd_ is destroyed, so the descriptor is still open here.
    if (held_) ::flock(fd_.get(), LOCK_UN);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  bool held() const { return held_; }

 private:
  Fd fd_;
  bool held_ = false;
};

// Keeps the aside names of one process distinct across threads and calls; the process id in the
// name separates processes.
std::atomic<unsigned> asideCounter{0};

}  // namespace

// Removes the file only if judge, shown its modification time and up to its first 4096 bytes, says
// yes. The lock binds only those who take it, so the file may still be swapped by others; the
// rename and identity check below handle that. judge runs with the lock held, so a slow one makes
// other callers time out.
Removal RemoveIf(const std::string& path, const std::function<bool(const FileView&)>& judge) {
  FolderGuard guard(folderOf(path));
  if (!guard.held()) return Removal::kFailed;
  // O_NONBLOCK keeps a FIFO at this name from hanging the open. A link fails with ELOOP and so
  // ends as kFailed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return errno == ENOENT ? Removal::kAbsent : Removal::kFailed;
  struct stat seen {};
  if (::fstat(fd.get(), &seen) != 0 || !S_ISREG(seen.st_mode)) return Removal::kFailed;
  FileView view;
  char buf[4096];
  ssize_t n;
  do {
    n = ::pread(fd.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) view.content.assign(buf, static_cast<size_t>(n));
  view.modified = timefmt::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::seconds(seen.st_mtim.tv_sec) + std::chrono::nanoseconds(seen.st_mtim.tv_nsec)));
  if (!judge(view)) return Removal::kKept;
  // Aside first, then check it is the file judged: only a file of that identity is removed.
  std::string aside = path + "." + std::to_string(CurrentPid()) + "." + std::to_string(asideCounter++) + ".gone";
  if (::rename(path.c_str(), aside.c_str()) != 0) return errno == ENOENT ? Removal::kAbsent : Removal::kFailed;
  struct stat moved {};
  if (::lstat(aside.c_str(), &moved) != 0) return Removal::kFailed;
  // fd is still open, so the inode number seen can't have been given to a new file; closing it
  // earlier would make this comparison unreliable. The put-back uses link instead of rename
  // because link fails on a taken name, where rename would overwrite the newer file.
  if (moved.st_dev != seen.st_dev || moved.st_ino != seen.st_ino) {
    // Someone else's file: put it back unless the name has been taken again meanwhile.
    if (::link(aside.c_str(), path.c_str()) == 0) ::unlink(aside.c_str());
    return Removal::kKept;
  }
  ::unlink(aside.c_str());
  return Removal::kRemoved;
}

}  // namespace quorvane::platform

// Files of one account in shared folders

namespace quorvane::platform {

namespace {

// With an override set, the owner's uid in decimal is compared with it as text; otherwise the
// effective uid decides.
bool ownedByUs(const struct stat& st) {
  std::string fake = shared::AccountOverride();
  if (!fake.empty()) return std::to_string(st.st_uid) == fake;
  return st.st_uid == ::geteuid();
}

// A shared folder's file, as every operation finds it: the folder it is in, held open.
struct Below {
  Fd dir{-1};
  // The last path element only. It is meaningful relative to dir and has to be passed with it to
  // the *at calls.
  std::string name;
  // Root and relative path joined, for messages only; opening it would walk the path again and
  // lose the protection of dir.
  std::string what;
};

std::unexpected<Error> linkedFail(const std::string& what) { return Fail(what, kLinked); }

// Turns ELOOP, which O_NOFOLLOW gives for a link, and ENOENT into causes that callers test;
// RemoveOwn relies on kNoFile to treat a missing file as success.
std::unexpected<Error> belowFail(const std::string& op, const std::string& what, int err) {
  if (err == ELOOP) return linkedFail(what);
  if (err == ENOENT) return Fail(op + " " + what, kNoFile);
  return sysFail(op, what, err);
}

// Opens one folder element below dir without following it, making it first when asked.
Result<Fd> stepInto(int dir, const std::string& elem, bool make, const std::string& what) {
  // The second round is for a folder just made: the first finds it missing and creates it, the
  // second opens it with the same checks as one that was there before.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd next(::openat(dir, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.ok()) return next;
    int err = errno;
    if (err == ENOENT && make && attempt == 0) {
      // EEXIST means someone else made it first, and the next round checks what they made.
      if (::mkdirat(dir, elem.c_str(), 0755) != 0 && errno != EEXIST) return sysFail("mkdir", what, errno);
      continue;
    }
    // Opening a link with both O_DIRECTORY and O_NOFOLLOW may give either error, so the entry
    // itself is looked at to tell a link from a plain file.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return linkedFail(what);
      return Fail(what + ": " + elem + " is not a folder");
    }
    return belowFail("open", what, err);
  }
  return belowFail("open", what, ENOENT);
}

// Opens the folders of rel one at a time and stops before the last element. For "a/b/c" it holds
// root, then a, then b, and returns b's descriptor with the name "c". The file itself is neither
// opened nor checked here; with make set, missing folders are created, but root must exist.
Result<Below> walkBelow(const std::string& root, const std::string& rel, bool make) {
  Below b;
  b.what = root + "/" + rel;
  auto split = shared::Elements(rel, "");
  if (!split) return Fail(b.what + ": not a plain relative path");
  const std::vector<std::string>& elems = *split;
  if (elems.empty()) return Fail(b.what + ": no file named");
  // The trusted folder itself is taken as it is.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return belowFail("open", b.what, errno);
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    auto next = stepInto(dir.get(), elems[i], make, b.what);
    if (!next) return std::unexpected(next.error());
    // The child is open before this assignment closes its parent, so there is no moment without a
    // held folder.
    dir = std::move(*next);
  }
  b.dir = std::move(dir);
  b.name = elems.back();
  return b;
}

// A file we may take: a regular file of this account with one name.
Status checkOwn(const struct stat& st, const std::string& what) {
  // Links are told apart first so that they carry kLinked; the refusals below carry kNotOurs.
  if (S_ISLNK(st.st_mode)) return linkedFail(what);
  if (!S_ISREG(st.st_mode)) return Fail(Error::WithCause(what + ": not a regular file", kNotOurs));
  if (!ownedByUs(st)) return Fail(what, kNotOurs);
  // A second name could be another account's file linked in here (or ours linked out).
  if (st.st_nlink != 1) return Fail(Error::WithCause(what + ": has another name", kNotOurs));
  return Ok();
}

// The file opened without following and checked; flags add to O_NOFOLLOW.
Result<Fd> openOwn(const Below& b, int flags, mode_t mode = 0600) {
  Fd fd(::openat(b.dir.get(), b.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.ok()) {
    // Refused (a link of another account in a sticky folder is EACCES even to root, and
    // another account's private file is): say what is in the way.
    int err = errno;
    struct stat st {};
    // If the entry passes checkOwn, it wasn't the reason for the refusal, and the first error is
    // reported from err, since fstatat may have changed errno.
    if (err != ENOENT && ::fstatat(b.dir.get(), b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto s = checkOwn(st, b.what); !s) return std::unexpected(s.error());
    }
    return belowFail("open", b.what, err);
  }
  struct stat st {};
  // The descriptor is checked rather than the name, so the file that passes is the very one the
  // caller will use.
  if (::fstat(fd.get(), &st) != 0) return sysFail("stat", b.what, errno);
  if (auto s = checkOwn(st, b.what); !s) return std::unexpected(s.error());
  // Blocking again for the reads and writes to come.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Whatever holds the name now may be replaced only when it is ours; none is fine too.
Status mayReplace(const Below& b, const std::string& name) {
  // This looks at the name without opening it. A link or another account's file there makes the
  // caller stop before its rename.
  struct stat st {};
  if (::fstatat(b.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return sysFail("stat", b.what, errno);
  }
  return checkOwn(st, b.what);
}

}  // namespace

// Uses the same override as ownedByUs, so the id given out and the owner accepted agree.
std::string AccountId() {
  std::string fake = shared::AccountOverride();
  return fake.empty() ? std::to_string(::geteuid()) : fake;
}

Status BecomeUnusedAccountForTesting() {
  if (::geteuid() != 0) return Fail("only root can become another account");
  // Searches upward for a number that neither a user nor a group has, as it serves as both uid and
  // gid.
  uid_t uid = 61000;
  while (::getpwuid(uid) != nullptr || ::getgrgid(static_cast<gid_t>(uid)) != nullptr) ++uid;
  gid_t gid = static_cast<gid_t>(uid);
  // Groups go first, then gid, then uid: once the uid is given up, the process no longer has the
  // right to change the others. Setting the real, effective and saved ids together leaves no way
  // back to root.
  if (::setgroups(0, nullptr) != 0) return sysFail("setgroups", std::to_string(uid), errno);
  if (::setresgid(gid, gid, gid) != 0) return sysFail("setresgid", std::to_string(gid), errno);
  if (::setresuid(uid, uid, uid) != 0) return sysFail("setresuid", std::to_string(uid), errno);
  // A changed uid makes the process undumpable, which the leak checker's tracer needs.
  (void)::prctl(PR_SET_DUMPABLE, 1);
  return Ok();
}

// Makes missing folders and the file, then appends with a single write as AppendOnce does, so a
// short write is an error and isn't resumed.
Status AppendOwn(const std::string& root, const std::string& rel, std::string_view bytes) {
  auto b = walkBelow(root, rel, true);
  if (!b) return std::unexpected(b.error());
  // Opening someone else's file for writing is harmless: it is checked before any write.
  auto fd = openOwn(*b, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return std::unexpected(fd.error());
  ssize_t n;
  do {
    n = ::write(fd->get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sysFail("write", b->what, errno);
  if (static_cast<size_t>(n) != bytes.size()) return Fail("write " + b->what + ": short write");
  if (fd->Close() != 0) return sysFail("close", b->what, errno);
  return Ok();
}

Status ReplaceOwn(const std::string& root, const std::string& rel, std::string_view bytes, Durability durability) {
  auto b = walkBelow(root, rel, true);
  if (!b) return std::unexpected(b.error());
  // Checked before the temporary file is made, so a refusal leaves nothing behind.
  if (auto s = mayReplace(*b, b->name); !s) return s;
  const std::string base = b->name + "." + std::to_string(CurrentPid());
  std::string tmp;
  Fd fd(-1);
  for (int n = 0; n < 8 && !fd.ok(); ++n) {
    tmp = base + (n == 0 ? "" : "-" + std::to_string(n)) + ".tmp";
    // The temporary is made in the held folder, and the rename below names that folder on both
    // sides, so the two steps can't end up in different places.
    fd = Fd(::openat(b->dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok() && errno != EEXIST) break;
  }
  if (!fd.ok()) return belowFail("open", b->what + " (" + tmp + ")", errno);
  auto fail = [&](std::unexpected<Error> e) {
    ::unlinkat(b->dir.get(), tmp.c_str(), 0);
    return e;
  };
  if (!posix::WriteAll(fd.get(), bytes)) return fail(sysFail("write", b->what, errno));
  if (durability == Durability::kFlushed && ::fsync(fd.get()) != 0) return fail(sysFail("sync", b->what, errno));
  if (fd.Close() != 0) return fail(sysFail("close", b->what, errno));
  if (::renameat(b->dir.get(), tmp.c_str(), b->dir.get(), b->name.c_str()) != 0)
    return fail(sysFail("rename", b->what, errno));
  return Ok();
}

Status CreateOwn(const std::string& root, const std::string& rel, std::string_view content) {
  auto b = walkBelow(root, rel, true);
  if (!b) return std::unexpected(b.error());
  // No checkOwn is needed: O_EXCL means that success is a file this call has just made.
  Fd fd(::openat(b->dir.get(), b->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    if (errno == EEXIST) return Fail("open " + b->what, kExists);
    return belowFail("open", b->what, errno);
  }
  if (!posix::WriteAll(fd.get(), content) || fd.Close() != 0) {
    // Saved before unlinkat can overwrite it. Removing the file frees the name, so a later
    // CreateOwn doesn't take the partial file for a finished one.
    int err = errno;
    ::unlinkat(b->dir.get(), b->name.c_str(), 0);
    return sysFail("write", b->what, err);
  }
  return Ok();
}

Result<std::string> ReadOwn(const std::string& root, const std::string& rel, size_t cap) {
  auto b = walkBelow(root, rel, false);
  if (!b) return std::unexpected(b.error());
  auto fd = openOwn(*b, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // The callback borrows the number; fd outlives the ReadToEnd call and closes it afterwards.
  const int fdv = fd->get();
  return shared::ReadToEnd(b->what, cap, [&](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fdv, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return sysFail("read", b->what, errno);
    }
  });
}

Result<Reader> Reader::OpenOwn(const std::string& root, const std::string& rel) {
  auto b = walkBelow(root, rel, false);
  if (!b) return std::unexpected(b.error());
  auto fd = openOwn(*b, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // release hands the descriptor to the Reader. Ownership was checked at opening, and later reads
  // stay with that file even if the name is reused.
  return Reader(b->what, fd->release());
}

Status RenameOwn(const std::string& root, const std::string& rel, const std::string& new_name) {
  // A slash or ".." would let the target leave the held folder.
  if (new_name.empty() || new_name.find('/') != std::string::npos || new_name == "." || new_name == "..")
    return Fail("rename " + root + "/" + rel + ": not a plain name: " + new_name);
  auto b = walkBelow(root, rel, false);
  if (!b) return std::unexpected(b.error());
  // Opened only for its checks; the rename itself goes by name.
  auto fd = openOwn(*b, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // Both ends are checked: without this, the rename would silently replace another account's file
  // or a link.
  if (auto s = mayReplace(*b, new_name); !s) return s;
  if (::renameat(b->dir.get(), b->name.c_str(), b->dir.get(), new_name.c_str()) != 0)
    return belowFail("rename", b->what, errno);
  return Ok();
}

Status RemoveOwn(const std::string& root, const std::string& rel) {
  auto b = walkBelow(root, rel, false);
  // A missing folder on the way means that there is no file either, so removal has nothing left to
  // do. Other errors, such as a link in the path, are passed on.
  if (!b) return b.error().Is(kNoFile) ? Ok() : Status(std::unexpected(b.error()));
  auto fd = openOwn(*b, O_RDONLY);
  if (!fd) return fd.error().Is(kNoFile) ? Ok() : Status(std::unexpected(fd.error()));
  if (::unlinkat(b->dir.get(), b->name.c_str(), 0) != 0 && errno != ENOENT) return sysFail("remove", b->what, errno);
  return Ok();
}

Removal RemoveOwnIf(const std::string& root, const std::string& rel,
                    const std::function<bool(const FileView&)>& judge) {
  auto b = walkBelow(root, rel, false);
  if (!b) return b.error().Is(kNoFile) ? Removal::kAbsent : Removal::kFailed;
  // The held folder's advisory lock, as RemoveIf takes it by the folder's name.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Locks the descriptor that walkBelow opened, not the path again, so the locked folder is surely
  // the one worked in. It still excludes RemoveIf on the same folder, because flock applies to the
  // folder and not to its name.
  while (::flock(b->dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) return Removal::kFailed;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Declared after b and so destroyed before it, which means the unlock runs while the folder's
  // descriptor is still open, on each return below.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{b->dir.get()};
  // Opened after the lock is taken, so the file judged is the one present while other lock holders
  // are kept out. A link or another account's file ends as kFailed.
  auto fd = openOwn(*b, O_RDONLY);
  if (!fd) return fd.error().Is(kNoFile) ? Removal::kAbsent : Removal::kFailed;
  struct stat seen {};
  if (::fstat(fd->get(), &seen) != 0) return Removal::kFailed;
  FileView view;
  char buf[4096];
  ssize_t n;
  do {
    n = ::pread(fd->get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) view.content.assign(buf, static_cast<size_t>(n));
  view.modified = timefmt::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::seconds(seen.st_mtim.tv_sec) + std::chrono::nanoseconds(seen.st_mtim.tv_nsec)));
  if (!judge(view)) return Removal::kKept;
  // Aside in the held folder, then removed only if it is the file judged.
  std::string aside =
      b->name + "." + std::to_string(CurrentPid()) + "." + std::to_string(asideCounter++) + ".gone";
  const int dir = b->dir.get();
  if (::renameat(dir, b->name.c_str(), dir, aside.c_str()) != 0)
    return errno == ENOENT ? Removal::kAbsent : Removal::kFailed;
  struct stat moved {};
  if (::fstatat(dir, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) return Removal::kFailed;
  // As in RemoveIf, the open fd keeps the inode from being reused, and linkat puts a wrongly moved
  // file back only if the name is still free.
  if (moved.st_dev != seen.st_dev || moved.st_ino != seen.st_ino) {
    if (::linkat(dir, aside.c_str(), dir, b->name.c_str(), 0) == 0) ::unlinkat(dir, aside.c_str(), 0);
    return Removal::kKept;
  }
  ::unlinkat(dir, aside.c_str(), 0);
  return Removal::kRemoved;
}

Status TouchOwn(const std::string& root, const std::string& rel, timefmt::Time t) {
  auto b = walkBelow(root, rel, false);
  if (!b) return std::unexpected(b.error());
  auto fd = openOwn(*b, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto ns = t.time_since_epoch().count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // The same borrow as in SetFileTimes: -1500000000 ns splits into -1 s and -500000000 ns, and
  // becomes -2 s and 500000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  timespec times[2] = {ts, ts};
  // Setting explicit times needs ownership and not write access, so a read-only descriptor is
  // enough, and the change lands on the file that was checked.
  if (::futimens(fd->get(), times) != 0) return sysFail("chtimes", b->what, errno);
  return Ok();
}

// True only if the file could be opened for reading as our own: a link, another account's file, a
// folder or a file with a second name all give false. It creates nothing.
bool OwnExists(const std::string& root, const std::string& rel) {
  auto b = walkBelow(root, rel, false);
  return b && openOwn(*b, O_RDONLY).has_value();
}

}  // namespace quorvane::platform
