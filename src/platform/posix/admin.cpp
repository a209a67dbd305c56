#include "platform/admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/root.h"

namespace quorvane::platform {

std::string InstallDir() {
  if (std::string root = posix::SystemRoot(); !root.empty()) return root + "/var/lib/quorvane";
  const char* data = std::getenv("ProgramData");
  return data != nullptr && *data != '\0' ? std::string(data) + "/Quorvane" : "/var/lib/quorvane";
}

bool IsElevated() { return ::geteuid() == 0; }

Status ShellRunAs(const std::string& program, const std::vector<std::string>&) {
  return Fail("ask for administrator rights for " + program + ": run it with sudo");
}

Result<uint32_t> ConsoleInputMode() { return Fail("console mode: not a Windows console"); }
Status SetConsoleInputMode(uint32_t) { return Fail("set console mode: not a Windows console"); }

std::string SystemProgram(const std::string& name) { return "/usr/bin/" + name; }

Status DeleteAtReboot(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("delete " + path + ": " + std::strerror(errno));
  return Ok();
}

Status RemoveUserRunEntry(const std::string&, const std::string&) { return Ok(); }

Status OpenToUsers(const std::string& folder, const std::string& home) {
  struct stat h{};
  if (::stat(home.c_str(), &h) != 0) return Fail("home folder " + home + ": " + std::strerror(errno));
  // The folder is ours, just made by the set-up; a link in its place is refused.
  struct stat f{};
  if (::lstat(folder.c_str(), &f) != 0) return Fail(folder + ": " + std::strerror(errno));
  if (!S_ISDIR(f.st_mode)) return Fail(folder + ": not a folder");
  if (::lchown(folder.c_str(), h.st_uid, h.st_gid) != 0) return Fail("chown " + folder + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace quorvane::platform
