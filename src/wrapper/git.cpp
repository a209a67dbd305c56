#include "wrapper/git.h"

#include <filesystem>
#include <string_view>

#include "base/path.h"
#include "base/text.h"
#include "platform/system.h"
#include "wrapper/env.h"
#include "wrapper/files.h"

namespace quorvane::wrapper {
namespace {

// Every repository setting that could start a program on the commands we run (transports
// are refused outright, which also covers ssh commands, proxies and remote helpers). Command-line
// options outrank the repository's own configuration; an empty credential.helper clears the
// list a repository may have added to.
constexpr std::string_view kSafetyConfig[] = {
    "safe.directory=*",
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null/no-hooks",
    "core.pager=cat",
    "core.askPass=",
    "credential.helper=",
    "log.showSignature=false",
    "protocol.allow=never",
};

// Commands that print diffs run external diff and textconv drivers named by attributes
// (which a repository picks freely), so those are switched off per command.
bool printsDiffs(std::string_view command) {
  return command == "log" || command == "show" || command == "diff" || command == "whatchanged";
}

// Variables that stop opportunistic index writes (and so the hooks they run), lazy fetches
// in partial clones and any prompt.
const std::vector<std::string>& safetyEnv() {
  static const std::vector<std::string> env{
      "GIT_OPTIONAL_LOCKS=0", "GIT_NO_LAZY_FETCH=1", "GIT_TERMINAL_PROMPT=0",
      "GIT_PAGER=cat",        "GIT_ASKPASS=",        "SSH_ASKPASS=",
  };
  return env;
}

}  // namespace

std::string lookPath(std::string_view name) {
  namespace fs = std::filesystem;
  const bool windows = fs::path::preferred_separator == '\\';
  std::vector<std::string> exts{""};
  if (windows) {
    std::string pathext = platform::Getenv("PATHEXT");
    exts = text::Split(pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext, ';');
  }
  for (std::string dir : text::Split(platform::Getenv("PATH"), windows ? ';' : ':')) {
    if (windows && dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty() || !FsPath(dir).is_absolute()) continue;
    for (const auto& ext : exts) {
      fs::path candidate = FsPath(dir) / FsPath(std::string(name) + ext);
      std::error_code ec;
      auto st = fs::status(candidate, ec);
      if (ec || !fs::is_regular_file(st)) continue;
      if (!windows && (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) ==
                          fs::perms::none) {
        continue;
      }
      return Utf8(candidate);
    }
  }
  return "";
}

Status runStatus(const Result<platform::RunResult>& run, std::chrono::milliseconds limit) {
  if (!run) return Fail(run.error());
  if (run->timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return Fail("killed at the time limit of " + std::to_string(secs) + "s");
  }
  if (run->exit_code != 0) return Fail("exit status " + std::to_string(run->exit_code));
  return Ok();
}

std::vector<std::string> gitArgs(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (auto c : kSafetyConfig) {
    out.emplace_back("-c");
    out.emplace_back(c);
  }
  out.insert(out.end(), {"--no-pager", "-C", folder});
  if (!args.empty()) {
    out.push_back(args[0]);
    if (printsDiffs(args[0])) out.insert(out.end(), {"--no-ext-diff", "--no-textconv"});
    out.insert(out.end(), args.begin() + 1, args.end());
  }
  return out;
}

GitOutput Git(const std::string& folder, const std::vector<std::string>& args) {
  GitOutput res;
  platform::RunRequest req;
  req.program = lookPath("git");
  if (req.program.empty()) {
    res.status = Fail("git: not found in the search path");
    return res;
  }
  req.args = gitArgs(folder, args);
  req.env = MergeEnv(platform::Environ(), safetyEnv());
  req.capture = platform::Capture::kStdoutOnly;
  req.timeout = kGitTimeLimit;
  hideWindow(req);
  auto run = platform::Run(req);
  if (run) res.out = std::string(text::TrimSpace(run->output));
  res.status = runStatus(run, kGitTimeLimit);
  return res;
}

}  // namespace quorvane::wrapper
