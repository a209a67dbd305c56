#include "platform/process.h"

#include <signal.h>

#include <cerrno>

namespace quorvane::platform {

bool ProcessRunning(long long pid) {
  // kill(0) and negative ids address process groups, never one process.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it exists but belongs to someone else
}

}  // namespace quorvane::platform
