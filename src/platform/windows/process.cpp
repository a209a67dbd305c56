#include "platform/process.h"

#include <windows.h>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

bool ProcessRunning(long long pid) {
  if (pid < 0 || pid > 0xFFFFFFFFLL) return false;
  win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.ok()) return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's process
  DWORD code = 0;
  return GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

}  // namespace quorvane::platform
