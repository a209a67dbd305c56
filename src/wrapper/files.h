// The file operations through which the program's processes write and coordinate: whole
// replacement, whole-line appends, swaps, and lock files that survive a crash of their holder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace quorvane::wrapper {

inline constexpr int kLockStaleSeconds = 1500;

// Writes bytes to "<path>.<pid>.tmp" and renames it over path (creating path's folder).
Status WriteAtomic(const std::string& path, std::string_view bytes);
// Appends bytes with a single write (creating the folder and file).
Status AppendFile(const std::string& path, std::string_view bytes);
// Moves current to old and next to current; on failure of the second move current is put back.
Status Replace(const std::string& current, const std::string& next, const std::string& old);

using Release = std::function<void()>;
struct Lock {
  bool taken = false;
  Release release;  // removes the lock file; a no-op when not taken
};
// Takes the lock file exclusively, breaking a lock whose holder ended or that is stale.
// Never blocks.
Lock TryLock(const std::string& path);
// Whether the holder named by a lock file's content may still be alive.
bool ownerRunning(std::string_view content);
bool processRunning(long long pid);
// Starts the program detached (see platform::StartDetached); gives its pid.
Result<long long> startDetached(const std::string& program, const std::vector<std::string>& args);

// Marks a command about to be run to start without a console window (CREATE_NO_WINDOW),
// so a console program run from a windowless process opens none.
inline void hideWindow(platform::RunRequest& cmd) { cmd.window = platform::Window::kHidden; }

}  // namespace quorvane::wrapper
