// Running git in folders that other people (developers, AI tools) control.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace quorvane::wrapper {

inline constexpr std::chrono::seconds kGitTimeLimit{5};

struct GitOutput {
  std::string out;  // standard output, white space trimmed at both ends; also on failure
  Status status;    // a failed start, a non-zero exit status or the time limit
};

// Runs git (found through the search path, see lookPath) in folder with args, windowless,
// with the caller's environment, capturing standard output only, killed after kGitTimeLimit.
// Repositories of other accounts are accepted (safe.directory=*). No setting inside the
// repository can make the call start another program: pager, fsmonitor, hooks, external diff
// and textconv
// drivers, signature checks, credential helpers and transports are all switched off.
GitOutput Git(const std::string& folder, const std::vector<std::string>& args);

// The outcome of a child run as one status: the start error, "exit status %d", or
// "killed at the time limit of %ds".
Status runStatus(const Result<platform::RunResult>& run, std::chrono::milliseconds limit);

// The full path of the program name on the search path (with PATHEXT endings on Windows);
// empty when absent. Relative entries of the search path are skipped, and the current folder
// is never searched: Windows would otherwise run a git.exe planted in the folder a tool works
// in.
std::string lookPath(std::string_view name);

// The full command line that Git runs, after the program name (for tests).
std::vector<std::string> gitArgs(const std::string& folder, const std::vector<std::string>& args);

}  // namespace quorvane::wrapper
