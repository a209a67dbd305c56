// The pinned runtimes: Node.js and uv downloaded from their publishers, checked against
// pinned SHA-256 values and unpacked into the data folder's "runtime" folder, and a Python
// 3.12 environment with the Langfuse package made there through uv.
//
// The pins cover only the archives: every file unpacked has its hash recorded beside its
// folder ("<folder>.files"), and a program found there is checked against that record
// before it is used; a mismatch counts as missing, so the runtime is fetched again.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "download/download.h"
#include "install/runtime_unpack.h"

namespace quorvane::install {

struct Pin {
  std::string url;
  std::string sha256;  // lower-case hexadecimal
};

inline constexpr char kNodeVersion[] = "22.23.3";
inline constexpr char kUvVersion[] = "0.13.4";
inline constexpr char kPythonVersion[] = "3.12";
inline constexpr char kLangfusePackage[] = "langfuse==4.18.0";

// The pin of a platform key ("windows/amd64", ...), joined with the build's download server
// (build settings QUORVANE_NODE_DIST_URL, QUORVANE_UV_RELEASES_URL); none for an unknown key.
std::optional<Pin> NodePin(std::string_view key);
std::optional<Pin> UvPin(std::string_view key);

// Replaces the build's pins for this process (test programs only: the end-to-end tests'
// program serves stand-in archives); nothing reads them from outside the program.
void SetProcessPins(Pin node, Pin uv);

struct RuntimeOptions {
  std::optional<Pin> node{};  // default: NodePin of this build's platform
  std::optional<Pin> uv{};
  // The environment the uv commands start from; default: the program's own.
  std::optional<std::vector<std::string>> env{};
  download::Options download{};
  std::chrono::milliseconds limit{std::chrono::hours(1)};  // downloads, unpacking and uv together
};

struct RuntimePaths {
  std::string node;    // the node executable
  std::string python;  // the environment's python
};

// Runtimes (Part of install and of the after-update set-up). Progress lines go to out.
// A runtime folder that exists with another owner (or as a link) is refused.
[[nodiscard]] Result<RuntimePaths> Runtimes(const std::string& data_dir, std::ostream& out,
                                            const RuntimeOptions& opts = {});

// ".zip" at the end of the URL (exact, case-sensitive) is a zip; anything else a tar.gz.
ArchiveKind ArchiveKindOf(std::string_view url);

// The first entry below folder, in lexical order, that is not a folder and is named name
// exactly; links are never entered. "%s not found in %s" when there is none.
[[nodiscard]] Result<std::string> FindFile(const std::string& folder, const std::string& name);

}  // namespace quorvane::install
