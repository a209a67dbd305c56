// Running git in folders that other people (developers, AI tools) control.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace quorvane::wrapper {

inline constexpr std::chrono::seconds kGitTimeLimit{5};

struct GitOutput {
  std::string out;  // standard output, white space trimmed at both ends; also on failure
  Status status;    // a refusal, a failed start, a non-zero exit status or the time limit
  bool timedOut = false;  // killed at the time limit (a slow or stuck repository)
  bool stopped = false;   // ended because GitAs::stopped said so
};

// Whose git run it is.
struct GitAs {
  // The account git runs as (platform::UserToken::handle; null: the caller's). Its own
  // environment (platform::AccountEnvironment) and search path come with it.
  std::shared_ptr<void> token;
  // Asked while git runs: true ends git's whole process tree at once.
  std::function<bool()> stopped;
};

// Runs git in folder with args, windowless, capturing standard output only, killed with its
// whole process tree after kGitTimeLimit, and with the caller (see gitRequest for the
// program and environment). Repositories of other accounts are accepted (safe.directory=*).
//
// Only queries that read the repository's objects, refs and configuration run (gitAllowed);
// a folder that is not a local absolute path is refused (gitFolderAllowed). Both refusals
// come before git starts. No setting inside the repository can make the call start another
// program or reach another machine: see gitArgs and gitEnv.
GitOutput Git(const std::string& folder, const std::vector<std::string>& args);
// The same, run as the account of token (platform::UserToken::handle; null: the caller's).
GitOutput Git(const std::string& folder, const std::vector<std::string>& args, std::shared_ptr<void> token);
GitOutput Git(const std::string& folder, const std::vector<std::string>& args, const GitAs& as);

// The child Git would start, without starting it: the account's environment (the caller's
// without a token) less the variables that point git elsewhere, plus gitEnv; git found on
// that environment's search path, then on the caller's (the machine's), never in a folder
// that is the repository's or inside it (Windows: a .exe or .com only). Fails when the
// environment cannot be had or no git is found.
Result<platform::RunRequest> gitRequest(const std::string& folder, const std::vector<std::string>& args,
                                        const GitAs& as);

// Whether args are a query Git runs: `config --get <key>`, `rev-parse`, `log`, `show` of
// commits, `branch -r --contains`, each with a fixed set of options; anything else (and any
// option outside the set) is refused with an error naming it.
Status gitAllowed(const std::vector<std::string>& args);

// Whether git may run in folder: a local absolute path, not a network share (UNC),
// "\\?\" or device path, not a relative one and without "." or ".." elements. Only the
// text is looked at: resolve the folder (platform::ResolveFolder) and ask again.
Status gitFolderAllowed(std::string_view folder);

// The full command line that Git runs, after the program name: the overriding settings,
// the folder, then args with the options that keep diffs and signatures from running
// programs (and, for show, each revision peeled to its commit).
std::vector<std::string> gitArgs(const std::string& folder, const std::vector<std::string>& args);

// The entries added to git's environment: no transport at all, no system configuration,
// no lazy fetch, no prompt, no optional index writes.
const std::vector<std::string>& gitEnv();

// The outcome of a child run as one status: the start error, "exit status %d", or
// "killed at the time limit of %ds".
Status runStatus(const Result<platform::RunResult>& run, std::chrono::milliseconds limit);

// The full path of the program name on the search path (platform::FindProgram); empty when
// absent.
std::string lookPath(std::string_view name);

}  // namespace quorvane::wrapper
