// The file operations through which the program's processes write and coordinate: whole
// replacement, whole-line appends, swaps, and lock files that survive a crash of their holder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quorvane::wrapper {

inline constexpr int kLockStaleSeconds = 1500;

using platform::Durability;
// Writes bytes to "<path>.<pid>.tmp" and renames it over path (creating path's folder).
// The temporary is created exclusively, never through a link, and removed when the write
// or the rename fails. kFlushed puts the bytes on the disk before the rename, so a power
// cut leaves the old file or the new one, never an empty one: records that are costly to
// lose (config.json, state.json, preinstall.json) ask for it.
Status WriteAtomic(const std::string& path, std::string_view bytes, Durability durability = Durability::kCached);
// Appends bytes with a single write (creating the folder and file).
Status AppendFile(const std::string& path, std::string_view bytes);
// The same for files one account keeps in the folders every account can write (spool/,
// logs/, recorder-state/), below the trusted folder root: no link or reparse point on the
// way is followed, new files are private to the account, and another account's file is
// never read, changed or removed (platform::kNotOurs). See platform::AppendOwn.
Status AppendOwn(const std::string& root, const std::string& rel, std::string_view bytes);
Status WriteOwn(const std::string& root, const std::string& rel, std::string_view bytes,
                Durability durability = Durability::kCached);
// "<local date time> <message>\n", with every control character of the message escaped
// (\n, \r, \t, \xNN), so that a name with a line feed cannot forge a line of its own.
std::string LogLine(std::string_view message);
// Appends LogLine(message) to the log rel below root (logs/<name>.log). When that name holds
// another account's log (or a link), the line goes to "<name>.<account>.log" beside it instead.
Status AppendLog(const std::string& root, const std::string& rel, std::string_view message);
// Swaps next in for current, keeping the previous file as old. The name current holds a
// whole program at every moment: old is made as a copy first, then next is renamed over
// current. Where the system refuses to replace a file in use (a running program on
// Windows), current is renamed aside and next takes its name; if that fails the aside file
// comes back, and if even that fails, a copy of old is written under the name.
using Renamer = std::function<Status(const std::string& from, const std::string& to)>;
Status Replace(const std::string& current, const std::string& next, const std::string& old,
               const Renamer& rename = platform::RenameReplace);

using Release = std::function<void()>;
struct Lock {
  bool taken = false;
  // Removes the lock file while it still holds our pid (a lock broken as stale and taken
  // by another process stays that process's); a no-op when not taken.
  Release release;
  std::string path;
};
// Takes the lock file exclusively, breaking a lock whose holder ended or that is stale.
// A stale lock is looked at and removed as one file, so a fresh lock that another process
// made meanwhile is never the one broken. Never blocks.
Lock TryLock(const std::string& path);
// TryLock for a lock below root in a shared folder: made as AppendOwn makes files, and only
// a lock of this account is ever broken (another account's lock is left, and not taken).
Lock TryLockOwn(const std::string& root, const std::string& rel);
// Sets the lock file's times to now, keeping it fresh for a holder that works longer than
// the stale age (the drain before each recorder run; the helper after each round). Fails
// when the file no longer holds our pid: the lock was broken and may be someone else's.
Status RefreshLock(const std::string& path);
Status RefreshLockOwn(const std::string& root, const std::string& rel);
// RefreshLock's error when the lock holds another pid.
extern const Error kLockLost;
// Whether the holder named by a lock file's content may still be alive.
bool ownerRunning(std::string_view content);
bool processRunning(long long pid);
// Starts the program detached (see platform::StartDetached); gives its pid.
Result<long long> startDetached(const std::string& program, const std::vector<std::string>& args,
                                platform::Reaping reaping = platform::Reaping::kThread);

// Marks a command about to be run to start without a console window (CREATE_NO_WINDOW),
// so a console program run from a windowless process opens none.
inline void hideWindow(platform::RunRequest& cmd) { cmd.window = platform::Window::kHidden; }

}  // namespace quorvane::wrapper
