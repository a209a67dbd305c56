// The console interrupt: Ctrl+C and Ctrl+Break on Windows, SIGINT and SIGTERM on POSIX.
#pragma once

#include <functional>

namespace quorvane::platform {

// From now on an interrupt calls fn on another thread (and no longer ends the process), for
// every interrupt that arrives. fn must only signal (cancel a stop context). Call it at most
// once per process, from the main thread before other threads start.
void OnInterrupt(std::function<void()> fn);

}  // namespace quorvane::platform
