// Where a chat happened (repository, branch, folder) and the environment each recorder reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"

namespace quorvane::wrapper {

// A home folder itself (C:\Users\dev, /home/dev, /mnt/c/Users/dev, \\host\users\dev, the
// "\\?\" forms \\?\C:\Users\dev and \\?\UNC\host\users\dev, and a WSL distribution's
// \\wsl.localhost\Ubuntu\home\dev or \\wsl$\Ubuntu\home\dev), matched against a folder without
// trailing separators.
inline constexpr std::string_view homePattern =
    R"((?i)^(?:[a-z]:|[\\/]{2}[?.][\\/](?:[a-z]:|unc[\\/][^\\/]+)|[\\/]{2}wsl(?:\.localhost|\$)[\\/][^\\/]+|)"
    R"([\\/]{2}[^\\/]+|/mnt/[a-z])?[\\/]+(?:users|home)[\\/]+[^\\/]+$)";

struct RepoFacts {
  std::string repo = "none";    // RepoKey of the origin remote
  std::string branch = "none";  // abbreviated current branch
  std::string path;             // folder relative to the repository top, no trailing "/"
};

// The repository facts of folder; unknown facts keep the defaults above. Never fails.
RepoFacts gitInfo(const std::string& folder);

// A remote address as host/owner/repo, lower-cased, without user information (also when the
// address does not read as a URL), port or ".git"; "none" for an empty address. A remote on
// the local disk or a share (a path, file://) is "local/" and its FolderLabel, so that no
// folder name (a user's among them) reaches a label.
std::string RepoKey(std::string_view remote);

// What a chat's folder may be called in traces: its last element, "home" for a home folder
// itself, empty for a drive root or an empty folder.
std::string FolderLabel(std::string_view folder);

// The entries ("NAME=value", in their fixed order) that configure the tool's recorder. The
// three recorders also get QUORVANE_INSTALLED_AT, when installedAt is given: the pre-install
// snapshot's creation time in RFC 3339 (UTC), before which no turn is sent.
std::vector<std::string> RecorderEnv(const config::Config& cfg, std::string_view tool, const std::string& repo,
                                     const std::string& branch, const std::string& path, const std::string& label,
                                     const std::string& email, const std::string& plan,
                                     std::optional<timefmt::Time> installedAt);
// The same with installedAt from the data folder's preinstall.json (left out when the
// snapshot is absent or unreadable).
std::vector<std::string> RecorderEnv(const config::Config& cfg, std::string_view tool, const std::string& repo,
                                     const std::string& branch, const std::string& path, const std::string& label,
                                     const std::string& email, const std::string& plan);

// The creation time of the pre-install snapshot in the data folder, if it can be read.
std::optional<timefmt::Time> InstalledAt(const config::Config& cfg);

// Compact JSON text of v; empty when it cannot be encoded.
std::string jsonText(const json::Value& v);

// base with each entry of added appended; an added entry replaces an inherited one of the
// same name, names compared without regard to case (as Windows does).
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& added);

}  // namespace quorvane::wrapper
