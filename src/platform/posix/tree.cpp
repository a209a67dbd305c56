/*
 * Removes folder trees and makes, renames and checks folders and links. Removal works on open
 * folder descriptors, not on full paths, so a symlink found inside a tree is deleted as a link and
 * its target is not entered. Entries that vanish during the removal count as removed; other errors
 * stop it and leave the rest in place.
 */
#include "platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvane::platform {
namespace {

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, int err) {
  return Fail(op + " " + path + ": " + std::strerror(err));
}

// Far deeper than anything we unpack or make; a planted tree deeper than this is left.
constexpr int kMaxTreeDepth = 512;

// Empties the folder open as dirfd, entering only real folders (O_NOFOLLOW on every step).
Status emptyFolder(int dirfd, const std::string& shown, int depth) {
  // The folder given to RemoveTree has depth 0, so a folder at depth 511 is still emptied and one
  // at 512 is refused.
  if (depth >= kMaxTreeDepth) return Fail("remove " + shown + ": deeper than " + std::to_string(kMaxTreeDepth) + " folders");
  // closedir also closes the descriptor behind the stream. The copy is given up to it so that
  // dirfd stays open for the calls further down.
  int dup = ::dup(dirfd);
  if (dup < 0) return sysFail("open", shown, errno);
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return sysFail("open", shown, errno);
  }
  // All names are read before anything is deleted, so the deletions cannot disturb the listing. It
  // also closes the stream before going deeper, which leaves one open descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const auto& n : names) {
    std::string path = shown + "/" + n;
    struct stat st;
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return sysFail("stat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // If the entry was swapped for a symlink after the stat, O_NOFOLLOW makes this open fail.
      int fd = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return sysFail("open", path, errno);
      auto inner = emptyFolder(fd, path, depth + 1);
      ::close(fd);
      if (!inner) return inner;
      if (unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sysFail("remove", path, errno);
    } else if (unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return sysFail("remove", path, errno);
    }
  }
  return Ok();
}

}  // namespace

// Example: "/a/b/" is split into the parent "/a" and the name "b"; "/b" has the parent "/" and a
// bare "b" has ".". For "/" or an empty path the name is empty and the call is refused. A path
// that does not exist is a success.
Status RemoveTree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t cut = p.find_last_of('/');
  const std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
  const std::string up = cut == std::string::npos ? "." : (cut == 0 ? "/" : p.substr(0, cut));
  if (name.empty() || name == "." || name == "..") return Fail("remove " + path + ": not a removable name");
  // The folder that holds path is the caller's (trusted); from path on, every step is
  // relative to the folder it is in.
  int parent = open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return Ok();
    return sysFail("open", up, errno);
  }
  struct stat st;
  Status result = Ok();
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result = sysFail("stat", path, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) result = sysFail("remove", path, errno);
  } else {
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      result = sysFail("open", path, errno);
    } else {
      result = emptyFolder(fd, path, 0);
      ::close(fd);
      // The folder itself goes only after it was emptied; otherwise the first error is kept.
      if (result && unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        result = sysFail("remove", path, errno);
    }
  }
  ::close(parent);
  return result;
}

// Anything already at path is an error, even a folder, unlike in MakeFolder.
Status MakePrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) return sysFail("mkdir", path, errno);
  return Ok();
}

// lstat looks at the path itself, so a symlink to a folder is refused. The owner must be the
// effective user or root.
Status CheckFolderOwner(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Fail(path + ": not a folder: refused");
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return Fail(path + ": owned by another user (" + std::to_string(st.st_uid) + "): refused");
  return Ok();
}

Status MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return Ok();
  // Saved because the lstat below may overwrite errno.
  int err = errno;
  struct stat st;
  if (err == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return sysFail("mkdir", path, err);
}

Status RenameFolder(const std::string& from, const std::string& to) {
  struct stat st;
  // rename would silently replace an empty folder, so whatever is at the new name, even a dangling
  // link, is reported as EEXIST.
  if (lstat(to.c_str(), &st) == 0) return sysFail("rename", from, EEXIST);
  if (rename(from.c_str(), to.c_str()) != 0) return sysFail("rename", from, errno);
  return Ok();
}

// The target is stored as given and need not exist; an existing path makes the call fail.
Status MakeSymlink(const std::string& target, const std::string& path) {
  if (symlink(target.c_str(), path.c_str()) != 0) return sysFail("symlink", path, errno);
  return Ok();
}

bool WindowsNames() { return false; }

std::string PlatformKey() {
#if defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/amd64";
#endif
}

std::string ExeName(std::string_view base) { return std::string(base); }

}  // namespace quorvane::platform
