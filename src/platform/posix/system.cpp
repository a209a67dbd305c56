#include "platform/system.h"

#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quorvane::platform {

// Found once per process: the hook and the short commands asked for it more than once.
// The kernel names the file with every link already resolved (realpath added only a
// readlink per folder of it).
Result<std::string> ExecutablePath() {
  static const Result<std::string> path = []() -> Result<std::string> {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return Fail(std::string("executable path: ") + std::strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
  }();
  return path;
}

long long CurrentPid() { return static_cast<long long>(getpid()); }

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return std::string(pw->pw_dir);
  return Fail("home folder: $HOME is not defined");
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string TempDir() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return "/tmp";
}

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

int LocalOffset(timefmt::Time t) {
  time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed chunks inside its heap resident; other C libraries return them.
  malloc_trim(0);
#endif
}

}  // namespace quorvane::platform
