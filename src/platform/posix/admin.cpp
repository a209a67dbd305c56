#include "platform/admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/careful.h"
#include "platform/fs.h"
#include "platform/posix/root.h"

namespace quorvane::platform {

std::string InstallDir() {
  if (std::string root = posix::SystemRoot(); !root.empty()) return root + "/var/lib/quorvane";
  const char* data = std::getenv("ProgramData");
  return data != nullptr && *data != '\0' ? std::string(data) + "/Quorvane" : "/var/lib/quorvane";
}

bool IsElevated() { return ::geteuid() == 0; }

Result<int> ShellRunAs(const std::string& program, const std::vector<std::string>&, const std::function<void()>&) {
  return Fail("ask for administrator rights for " + program + ": run it as root (sudo)");
}

bool AloneInConsole() { return false; }

std::string AdminHint() { return "run it as root (sudo)"; }

Result<std::shared_ptr<void>> UnelevatedToken() {
  return Fail("a token without administrator rights: not on this system (run the child as another user)");
}

Result<uint32_t> ConsoleInputMode() { return Fail("console mode: not a Windows console"); }
Status SetConsoleInputMode(uint32_t) { return Fail("set console mode: not a Windows console"); }

std::string SystemProgram(const std::string& name) { return "/usr/bin/" + name; }

Status DeleteAtReboot(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("delete " + path + ": " + std::strerror(errno));
  return Ok();
}

Status RemoveUserRunEntry(const std::string&, const std::string&) { return Ok(); }

namespace {

// The folder made when missing (parents too) and checked: a folder, not a link, owned by
// root or by this user; gives its status.
Result<struct stat> ourFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return Fail("mkdir " + path + ": " + std::strerror(errno));
    if (auto st = MakeDirs(path); !st) return std::unexpected(st.error());
  }
  struct stat f{};
  if (::lstat(path.c_str(), &f) != 0) return Fail(path + ": " + std::strerror(errno));
  if (!S_ISDIR(f.st_mode)) return Fail(path + ": not a folder (a link or a file is in its place): refused");
  if (f.st_uid != 0 && f.st_uid != ::geteuid())
    return Fail(path + ": owned by another user (uid " + std::to_string(f.st_uid) +
                "): refused; delete the folder as root and run the install again");
  return f;
}

}  // namespace

Status MakeAdminFolder(const std::string& path) {
  auto f = ourFolder(path);
  if (!f) return std::unexpected(f.error());
  // O_NOFOLLOW|O_DIRECTORY: the mode goes to the folder just checked, never through a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(path + ": " + std::strerror(errno));
  int rc = ::fchmod(fd, 0755);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail("chmod " + path + ": " + std::strerror(err));
  return Ok();
}

Status OpenToUsers(const std::string& folder, const std::string&) {
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno == ENOENT) {
      if (auto st = MakeDirs(folder); !st) return st;
    } else if (errno != EEXIST) {
      return Fail("mkdir " + folder + ": " + std::strerror(errno));
    }
  }
  // O_NOFOLLOW|O_DIRECTORY: owner and mode go to the folder itself, never through a link.
  // An earlier version gave it to the developer; it is taken back (the data folder above
  // is ours, so nobody else could have made it).
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(folder + ": not a folder (a link or a file is in its place): refused");
    return Fail(folder + ": " + std::strerror(errno));
  }
  Status result = Ok();
  struct stat f{};
  if (::fstat(fd, &f) != 0) {
    result = Fail(folder + ": " + std::strerror(errno));
  } else if (f.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    result = Fail("chown " + folder + ": " + std::strerror(errno));
  } else if (::fchmod(fd, 01777) != 0) {
    result = Fail("chmod " + folder + ": " + std::strerror(errno));
  } else {
    // The keep file: ours, read-only; the sticky bit keeps users from deleting or renaming it.
    struct stat k{};
    if (::fstatat(fd, kKeepName, &k, AT_SYMLINK_NOFOLLOW) == 0 && (!S_ISREG(k.st_mode) || k.st_uid != ::geteuid()))
      ::unlinkat(fd, kKeepName, S_ISDIR(k.st_mode) ? AT_REMOVEDIR : 0);
    int keep = ::openat(fd, kKeepName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (keep < 0 || ::fchmod(keep, 0444) != 0) result = Fail("make " + folder + "/" + kKeepName + ": " + std::strerror(errno));
    if (keep >= 0) ::close(keep);
  }
  ::close(fd);
  return result;
}

Result<std::string> FolderAccess(const std::string& path) {
  struct stat f{};
  if (::lstat(path.c_str(), &f) != 0) return Fail(path + ": " + std::strerror(errno));
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(f.st_mode & 07777));
  return std::string(mode) + " " + std::to_string(f.st_uid);
}

}  // namespace quorvane::platform
