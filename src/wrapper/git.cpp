#include "wrapper/git.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/path.h"
#include "base/text.h"
#include "platform/search_path.h"
#include "platform/system.h"
#include "platform/usertoken.h"
#include "wrapper/env.h"
#include "wrapper/files.h"

namespace quorvane::wrapper {
namespace {

// Command-line settings outrank every configuration file, so these hold whatever the
// repository, an included file or the user's own configuration say. Transports are refused
// here and, since a repository's protocol.<name>.allow outranks protocol.allow, once more
// through GIT_ALLOW_PROTOCOL (gitEnv). An empty credential.helper clears the list a
// repository may have added to; mailmap files live in the work tree.
constexpr std::string_view kSafetyConfig[] = {
    "safe.directory=*",
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null/no-hooks",
    "core.pager=cat",
    "core.askPass=",
    "credential.helper=",
    "log.showSignature=false",
    "log.mailmap=false",
    "diff.submodule=short",
    "protocol.allow=never",
};

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

// A revision by name or id, with suffixes (^, ~n, ^{commit}, @{u}) and ranges. Never an
// option, and never <rev>:<path>, which names a file's contents.
bool isRevision(std::string_view s) {
  if (s.empty() || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./@{}^~+-").find(c) != std::string_view::npos;
  });
}

bool isDate(std::string_view s) { return !s.empty() && printable(s); }

// A custom format whose placeholders print commit facts only: %G (signatures) would start
// gpg, %aN/%cN read the work tree's .mailmap, %(...) is left out altogether.
bool isFormat(std::string_view s) {
  if (text::StartsWith(s, "format:")) {
    s.remove_prefix(7);
  } else if (text::StartsWith(s, "tformat:")) {
    s.remove_prefix(8);
  } else if (s.find('%') == std::string_view::npos) {
    return false;  // a named format (medium, raw, ...)
  }
  if (!printable(s)) return false;
  static constexpr std::string_view one = "HhTtPpsbnDd%";
  static constexpr std::string_view two[] = {"an", "ae", "ad", "aI", "ai", "at", "as",
                                             "cn", "ce", "cd", "cI", "ci", "ct", "cs"};
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && one.find(rest[0]) != std::string_view::npos) {
      ++i;
    } else if (rest.size() >= 2 && std::find(std::begin(two), std::end(two), rest.substr(0, 2)) != std::end(two)) {
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

struct ValueOption {
  std::string_view name;  // "--name": given as "--name=value", or with next as "--name value"
  bool (*valid)(std::string_view);
  bool next = false;
};

struct Command {
  std::string_view name;
  std::vector<std::string_view> flags;
  std::vector<ValueOption> values;
  bool revisions = false;  // positional arguments are revisions (else none are taken)
  // Put right after the command name: diffs and signatures never start a program, output
  // carries no colour codes.
  std::vector<std::string_view> forced;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table{
      {"rev-parse",
       {"--abbrev-ref", "--show-prefix", "--show-toplevel", "--show-cdup", "--is-inside-work-tree",
        "--is-bare-repository", "--git-dir", "--absolute-git-dir", "--verify", "--quiet", "-q",
        "--symbolic-full-name", "--short"},
       {},
       true,
       {}},
      {"log",
       {"--all", "--branches", "--remotes", "--tags", "--no-merges", "--first-parent", "--reverse", "--topo-order",
        "--date-order"},
       {{"--format", isFormat},
        {"--pretty", isFormat},
        {"--since", isDate},
        {"--until", isDate},
        {"--after", isDate},
        {"--before", isDate},
        {"--max-count", isDigits}},
       true,
       {"--no-show-signature", "--no-ext-diff", "--no-textconv", "--no-color"}},
      {"show",
       {"--numstat", "--shortstat", "--name-only", "--name-status", "--no-patch", "-s", "--quiet"},
       {{"--format", isFormat}, {"--pretty", isFormat}},
       true,
       {"--no-show-signature", "--no-ext-diff", "--no-textconv", "--no-color"}},
      {"branch",
       {"-r", "--remotes", "-a", "--all", "--list"},
       {{"--contains", isRevision, true},
        {"--no-contains", isRevision, true},
        {"--merged", isRevision, true},
        {"--no-merged", isRevision, true},
        {"--points-at", isRevision, true}},
       false,
       {"--no-color", "--no-column"}},
  };
  return table;
}

const Command* findCommand(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool isKey(std::string_view s) { return !s.empty() && s.front() != '-' && printable(s); }

bool sep(char c) { return c == '/' || c == '\\'; }

// Variables that would point git at another repository than the folder's own.
constexpr std::string_view kLocationVars[] = {
    "GIT_DIR",           "GIT_WORK_TREE",    "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE",
};

bool dotElement(std::string_view folder) {
  size_t i = 0;
  while (i <= folder.size()) {
    size_t j = folder.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = folder.size();
    std::string_view part = folder.substr(i, j - i);
    if (part == "." || part == "..") return true;
    i = j + 1;
  }
  return false;
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && text::EqualFold(std::string_view(e).substr(0, eq), name)) value = e.substr(eq + 1);
  }
  return value;
}

}  // namespace

const std::vector<std::string>& gitEnv() {
  // An empty GIT_ALLOW_PROTOCOL allows no transport whatever the configuration says (ssh
  // commands, proxies, ext:: remotes, a partial clone's lazy fetch). GIT_NO_LAZY_FETCH alone
  // is not enough: Git for Windows before 2.45.1 ignores it. Optional locks off: no
  // opportunistic index writes, so none of the hooks they run.
  static const std::vector<std::string> env{
      "GIT_ALLOW_PROTOCOL=",   "GIT_CONFIG_NOSYSTEM=1", "GIT_NO_LAZY_FETCH=1", "GIT_OPTIONAL_LOCKS=0",
      "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat",         "GIT_ASKPASS=",        "SSH_ASKPASS=",
  };
  return env;
}

Status gitAllowed(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("git: no command");
  if (args[0] == "config") {
    if (args.size() == 3 && args[1] == "--get" && isKey(args[2])) return Ok();
    return Fail("git config: only \"config --get <key>\" is allowed");
  }
  const Command* cmd = findCommand(args[0]);
  if (cmd == nullptr) return Fail("git: command not allowed: " + args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (std::find(cmd->flags.begin(), cmd->flags.end(), a) != cmd->flags.end()) continue;
    bool taken = false;
    for (const auto& v : cmd->values) {
      if (text::StartsWith(a, std::string(v.name) + "=")) {
        taken = v.valid(std::string_view(a).substr(v.name.size() + 1));
      } else if (a == v.name && v.next && i + 1 < args.size()) {
        taken = v.valid(args[i + 1]);
        if (taken) ++i;
      } else {
        continue;
      }
      break;
    }
    if (taken) continue;
    if (a.empty() || a.front() == '-' || !cmd->revisions || !isRevision(a)) {
      return Fail("git " + args[0] + ": argument not allowed: " + a);
    }
  }
  return Ok();
}

Status gitFolderAllowed(std::string_view folder) {
  // Two leading separators: a network share (git would reach another machine, and Windows
  // would offer it the account's credentials), or a "\\?\" / "\\.\" path that skips the
  // system's path rules and can name devices.
  if (folder.size() >= 2 && sep(folder[0]) && sep(folder[1])) {
    return Fail("git: folder not allowed: " + std::string(folder) + ": not a local path");
  }
  if (text::StartsWith(folder, "\\??\\") || !printable(folder) || !FsPath(std::string(folder)).is_absolute()) {
    return Fail("git: folder not allowed: " + std::string(folder) + ": not a local absolute path");
  }
  if (dotElement(folder)) return Fail("git: folder not allowed: " + std::string(folder) + ": \".\" or \"..\" in it");
  return Ok();
}

std::string lookPath(std::string_view name) { return platform::FindProgram(name); }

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
  if (args.empty()) return out;
  out.push_back(args[0]);
  const Command* cmd = findCommand(args[0]);
  if (cmd != nullptr) out.insert(out.end(), cmd->forced.begin(), cmd->forced.end());
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    // show of a tree or a file would print its contents: every revision must be a commit.
    if (args[0] == "show" && isRevision(a) && !text::EndsWith(a, "^{commit}")) a += "^{commit}";
    out.push_back(std::move(a));
  }
  return out;
}

Result<platform::RunRequest> gitRequest(const std::string& folder, const std::vector<std::string>& args,
                                        const GitAs& as) {
  auto env = platform::AccountEnvironment(as.token);
  if (!env) return Fail("git: " + env.error().message());
  std::erase_if(*env, [](const std::string& e) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    return std::any_of(std::begin(kLocationVars), std::end(kLocationVars),
                       [&](std::string_view v) { return text::EqualFold(v, name); });
  });
  platform::RunRequest req;
  // The account's own search path first (a git installed for that user only), then the
  // machine's, which is the caller's.
  req.program = platform::FindProgram("git", envValue(*env, "PATH"), folder);
  if (req.program.empty()) req.program = platform::FindProgram("git", envValue(platform::Environ(), "PATH"), folder);
  if (req.program.empty()) return Fail("git: not found in the search path");
  req.args = gitArgs(folder, args);
  req.env = MergeEnv(*env, gitEnv());
  req.capture = platform::Capture::kStdoutOnly;
  req.timeout = kGitTimeLimit;
  req.token = as.token;
  req.children = platform::Children::kEndWithCaller;
  req.cancelled = as.stopped;
  hideWindow(req);
  return req;
}

GitOutput Git(const std::string& folder, const std::vector<std::string>& args) { return Git(folder, args, GitAs{}); }

GitOutput Git(const std::string& folder, const std::vector<std::string>& args, std::shared_ptr<void> token) {
  return Git(folder, args, GitAs{std::move(token), {}});
}

GitOutput Git(const std::string& folder, const std::vector<std::string>& args, const GitAs& as) {
  GitOutput res;
  if (res.status = gitAllowed(args); !res.status) return res;
  if (res.status = gitFolderAllowed(folder); !res.status) return res;
  auto req = gitRequest(folder, args, as);
  if (!req) {
    res.status = Fail(req.error());
    return res;
  }
  auto run = platform::Run(*req);
  if (run) {
    res.out = std::string(text::TrimSpace(run->output));
    res.timedOut = run->timed_out;
    res.stopped = run->cancelled;
  }
  res.status = res.stopped ? Fail("git: stopped") : runStatus(run, kGitTimeLimit);
  return res;
}

}  // namespace quorvane::wrapper
