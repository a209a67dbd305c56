// The console interrupt: Ctrl+C and Ctrl+Break on Windows, SIGINT and SIGTERM on POSIX.
#pragma once

#include <functional>

#include "base/error.h"

namespace quorvane::platform {

// From now on an interrupt calls fn on another thread (and no longer ends the process), for
// every interrupt that arrives. fn must only signal (cancel a stop context). Call it at most
// once per process, from the main thread before other threads start.
void OnInterrupt(std::function<void()> fn);

// For tests: interrupts the process as Ctrl+C would (POSIX: SIGINT). Windows: an error, as
// a console interrupt reaches only processes of the caller's own console.
[[nodiscard]] Status SendInterrupt(long long pid);

}  // namespace quorvane::platform
