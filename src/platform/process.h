// Processes: liveness, detached starts and one child-process runner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

// Whether the process with this id is alive; a process of another user counts as alive.
bool ProcessRunning(long long pid);

// Who collects a detached child's exit where the system leaves that to the parent: a
// thread of the caller (kThread, for a caller that lives on), or init once the caller has
// ended (kCallerEnds, for a caller that ends right after, like the hook: a thread still
// being started when the process exits holds its exit up until the scheduler runs it).
enum class Reaping { kThread, kCallerEnds };

// Starts program detached from the caller (new session / process group, no window,
// standard streams on the null device, not killed with the caller, never a zombie once
// reaped as asked). Gives the child's pid.
Result<long long> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                Reaping reaping = Reaping::kThread);

enum class Capture { kCombined, kStdoutOnly };
enum class Window { kInherit, kHidden };
// Whether the child's own children may outlive it and the caller: kMayLeave lets a child
// that asks leave the Windows job (a detached start); kEndWithCaller keeps every process
// of the tree in the job (Windows) and kills the child when the caller dies (POSIX: the
// parent-death signal), so a caller that is killed leaves nothing blocked behind it.
enum class Children { kMayLeave, kEndWithCaller };

struct RunRequest {
  // Members all have initializers, so designated initializers may leave any out.
  std::string program{};
  std::vector<std::string> args{};
  // "NAME=value" entries; nullopt inherits the caller's environment.
  std::optional<std::vector<std::string>> env{};
  std::string dir{};  // working folder; empty: the caller's
  std::string stdin_bytes{};
  Capture capture = Capture::kCombined;
  std::chrono::milliseconds timeout{0};  // 0: no limit
  Window window = Window::kInherit;       // kHidden: hideWindow (CREATE_NO_WINDOW)
  // Keeps only the last keep_output bytes of the output (the rest is read and dropped, so
  // memory stays bounded however much the child writes); 0 keeps all of it.
  size_t keep_output = 0;
  // Windows: the command line exactly as given, in place of one built from program+args;
  // `program`, when given with it, is the file started (no search of the folders).
  std::string verbatim_command_line{};
  // An account (UserToken::handle, platform/usertoken.h); the child runs as it. Windows:
  // CreateProcessAsUserW on the desktop winsta0\default (the environment is the caller's
  // choice: see AccountEnvironment). POSIX: the account's groups, gid and uid are set in the
  // child before exec; only root may start another account's child.
  std::shared_ptr<void> token{};
  Children children = Children::kMayLeave;
  // Asked about every 50 ms while the child runs; true ends the child's whole tree as the
  // time limit does (RunResult::cancelled).
  std::function<bool()> cancelled{};
};

struct RunResult {
  int exit_code = -1;
  std::string output{};    // stdout, or stdout and stderr interleaved
  bool timed_out = false;  // killed at the time limit
  bool cancelled = false;  // killed because RunRequest::cancelled said so
};

// Runs a child to its end (or the time limit or a cancel, which kill it: on POSIX its process
// group, on Windows its job, so its own children die too). An error only when it could not be started.
// The child inherits no handles but its standard ones. exit_code is -1 when a signal ended it.
// On Windows the child's job is closed on return, which also ends children it left behind
// unless they broke away from the job. Duplicate env names: the last one wins.
// Blocks; reads the output while writing stdin, so large outputs never deadlock.
// The output is kept whole unless keep_output bounds it.
Result<RunResult> Run(const RunRequest& req);

// For tests: Run inside a Windows job that forbids its processes to break away (plain Run
// elsewhere).
Result<RunResult> RunInJobWithoutBreakaway(const RunRequest& req);

// The system's command shell running `command` as the developer typed it: Windows the
// system folder's cmd.exe with the command line "cmd.exe /d /s /c \"<command>\"" passed
// verbatim; elsewhere /bin/sh -c <command>.
RunRequest ShellRequest(const std::string& command);

// The caller's environment as "NAME=value" entries.
std::vector<std::string> Environ();

}  // namespace quorvane::platform
