// Facts about the running process and machine.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace quorvane::platform {

// The running executable's full path with symbolic links resolved (the unresolved path when
// resolution fails); an error only when the path cannot be found at all.
// Found on the first call and kept: a later rename of the file does not change it.
Result<std::string> ExecutablePath();
long long CurrentPid();
// The current user's home folder.
Result<std::string> HomeDir();
std::string HostName();
std::string TempDir();
// The value of an environment variable; empty when unset.
std::string Getenv(const std::string& name);
// Seconds east of UTC of the local time zone at t.
int LocalOffset(timefmt::Time t);
timefmt::Time Now();
// "YYYY-MM-DD hh:mm:ss" of now in local time, for log lines.
std::string LocalStamp();
// Gives memory the process has freed back to the system, so that a long-running process
// sleeping after a peak does not keep it resident.
void ReturnFreeMemory();

}  // namespace quorvane::platform
