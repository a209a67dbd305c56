// Deleting an open file through its handle (Windows only).
#pragma once

#include <windows.h>

namespace quorvane::platform::win {

// Deletes the file the handle holds (opened with DELETE | FILE_WRITE_ATTRIBUTES): POSIX
// semantics and the read-only attribute ignored where the system offers that
// (FileDispositionInfoEx), else the classic disposition after clearing read-only. A file
// whose deletion is already pending counts as gone. Gives ERROR_SUCCESS or the error.
DWORD DeleteOpenFile(HANDLE h);

}  // namespace quorvane::platform::win
