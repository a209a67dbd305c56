/*
 * Reads, replaces, creates and removes files without following a link at the file's name or in the
 * nearest parent folders, whose number the caller gives. openFolder walks to the parent and
 * returns a descriptor for it, and the operations then work relative to that descriptor, so a
 * folder renamed meanwhile cannot redirect them. Links further up the path are followed as usual.
 * Reading and removing treat a missing file or folder as a normal outcome, while replacing and
 * creating make the missing folders.
 */
#include "platform/nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/posix/fd.h"

namespace quorvane::platform {

const Error kLink{"is a link or reparse point"};

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, int err) {
  return Fail(op + " " + path + ": " + std::strerror(err));
}
std::unexpected<Error> linkFail(const std::string& path) { return Fail(path, kLink); }

using posix::Fd;

// The folder holding a file, opened element by element below the trusted ones so that no
// link is followed on the way; not ok() (no error) when an element is missing.
struct Folder {
  Fd fd;
  std::string name;  // the file's name inside it
};

// Asked after an open has failed, to tell a link from other causes: with O_NOFOLLOW and
// O_DIRECTORY the error code alone does not settle it.
bool isLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// For "/etc/app/sub/f.json" with folders = 2, own becomes {"sub", "app"} and the anchor "/etc".
// The anchor is opened normally, then "app" and "sub" one at a time without following links. A
// relative path that runs out of elements is anchored at ".". With create set, success always
// comes with an open descriptor.
Result<Folder> openFolder(const std::string& path, int folders, bool create) {
  fs::path p = FsPath(path);
  Folder out;
  out.name = Utf8(p.filename());
  if (out.name.empty() || out.name == "." || out.name == "..") return Fail(path + ": not a file name");
  std::vector<std::string> own;  // nearest first
  fs::path dir = p.parent_path();
  for (int i = 0; i < folders && dir.has_relative_path(); ++i) {
    std::string elem = Utf8(dir.filename());
    // Such an element would make the count of checked folders differ from the folders really
    // passed through.
    if (elem == "." || elem == "..") return Fail(path + ": " + elem + " in a checked folder");
    own.push_back(elem);
    dir = dir.parent_path();
  }
  std::string anchor = dir.empty() ? "." : Utf8(dir);
  if (create) {
    if (auto s = MakeDirs(anchor); !s) return std::unexpected(s.error());
  }
  Fd fd(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT && !create) return out;
    return sysFail("open", anchor, errno);
  }
  std::string shown = anchor;
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    shown = Utf8(FsPath(shown) / FsPath(*it));
    // An existing name is accepted here whatever it is; the openat below then refuses it unless it
    // is a real folder.
    if (create && ::mkdirat(fd.get(), it->c_str(), 0755) != 0 && errno != EEXIST) return sysFail("mkdir", shown, errno);
    Fd next(::openat(fd.get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      // Saved first, because the lookup in isLinkAt can overwrite errno.
      int err = errno;
      if (isLinkAt(fd.get(), *it)) return linkFail(shown);
      if (err == ENOENT && !create) return out;
      return sysFail("open", shown, err);
    }
    fd = std::move(next);
  }
  out.fd = std::move(fd);
  return out;
}

// Creates name exclusively in the folder and writes bytes; the file is removed again when
// that fails. kExists / kLink when the name is taken.
Status createIn(int dir, const std::string& name, const std::string& shown, std::string_view bytes, mode_t mode) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) {
    int err = errno;
    if (isLinkAt(dir, name)) return linkFail(shown);
    if (err == EEXIST) return Fail("open " + shown, kExists);
    return sysFail("open", shown, err);
  }
  Status st = Ok();
  // The mode given to openat is reduced by the umask: under 077, 0644 would become 0600. This sets
  // it exactly.
  if (::fchmod(fd.get(), mode) != 0) st = sysFail("chmod", shown, errno);
  else if (!posix::WriteAll(fd.get(), bytes)) st = sysFail("write", shown, errno);
  else if (fd.Close() != 0) st = sysFail("close", shown, errno);
  // Reached only after this call created the file, so a file that was there before is never
  // removed.
  if (!st) ::unlinkat(dir, name.c_str(), 0);
  return st;
}

}  // namespace

// An empty optional means that the file or a folder on the way is missing. A file of exactly limit
// bytes is still accepted.
Result<std::optional<std::string>> ReadNoFollow(const std::string& path, int folders, size_t limit) {
  auto folder = openFolder(path, folders, false);
  if (!folder) return std::unexpected(folder.error());
  if (!folder->fd.ok()) return std::optional<std::string>();
  // Non-blocking, so that a FIFO planted at the name cannot hold the open.
  Fd fd(::openat(folder->fd.get(), folder->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    if (isLinkAt(folder->fd.get(), folder->name)) return linkFail(path);
    return sysFail("open", path, err);
  }
  struct stat st {};
  // Examines the opened file rather than the name, so the check holds for what is read even if the
  // name changes hands.
  if (::fstat(fd.get(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sysFail("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(path + ": larger than " + std::to_string(limit) + " bytes");
  }
  return std::optional<std::string>(std::move(out));
}

// Writes a temporary file beside the target and renames it over the name, so a reader finds either
// the old content or the new, never a part. For "a.json" and process 4321 the temporary name is
// "a.json.4321.tmp".
Status ReplaceNoFollow(const std::string& path, int folders, std::string_view bytes) {
  auto folder = openFolder(path, folders, true);
  if (!folder) return std::unexpected(folder.error());
  const int dir = folder->fd.get();
  const std::string tmp = folder->name + "." + std::to_string(::getpid()) + ".tmp";
  const std::string tmp_shown = path + "." + std::to_string(::getpid()) + ".tmp";
  Status made = createIn(dir, tmp, tmp_shown, bytes, 0644);
  if (!made && Is(made.error(), kExists)) {
    // A file of an earlier run of this process id; a link or anything else stays refused.
    struct stat st {};
    if (::fstatat(dir, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(dir, tmp.c_str(), 0) == 0) {
      made = createIn(dir, tmp, tmp_shown, bytes, 0644);
    }
  }
  if (!made) return made;
  struct stat st {};
  Status st_ok = Ok();
  if (::fstatat(dir, folder->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // renameat would silently replace a link with the new file; this check makes it an error
    // instead. A missing target is fine.
    if (S_ISLNK(st.st_mode)) st_ok = linkFail(path);
    else if (!S_ISREG(st.st_mode)) st_ok = Fail(path + ": not a regular file");
  }
  if (st_ok && ::renameat(dir, tmp.c_str(), dir, folder->name.c_str()) != 0) st_ok = sysFail("rename", tmp_shown + " " + path, errno);
  if (!st_ok) ::unlinkat(dir, tmp.c_str(), 0);
  return st_ok;
}

// Never replaces: a taken name fails with kExists, or kLink for a link. The file gets mode 0600,
// where ReplaceNoFollow gives 0644.
Status CreateNoFollow(const std::string& path, int folders, std::string_view bytes) {
  auto folder = openFolder(path, folders, true);
  if (!folder) return std::unexpected(folder.error());
  return createIn(folder->fd.get(), folder->name, path, bytes, 0600);
}

// True means removed, false that there was nothing to remove, including a file that vanished
// between the check and the unlink.
Result<bool> RemoveNoFollow(const std::string& path, int folders) {
  auto folder = openFolder(path, folders, false);
  if (!folder) return std::unexpected(folder.error());
  if (!folder->fd.ok()) return false;
  struct stat st {};
  if (::fstatat(folder->fd.get(), folder->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return sysFail("stat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return linkFail(path);
  if (S_ISDIR(st.st_mode)) return Fail("remove " + path + ": is a folder");
  if (::unlinkat(folder->fd.get(), folder->name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return sysFail("remove", path, errno);
  }
  return true;
}

}  // namespace quorvane::platform
