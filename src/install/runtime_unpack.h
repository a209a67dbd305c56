// Unpacking a downloaded archive into a fresh folder, with the hash of every file written
// recorded, so that a program found there later can be checked before it runs.
#pragma once

#include <map>
#include <string>

#include "base/archive.h"
#include "base/error.h"

namespace quorvane::install {

enum class ArchiveKind { kZip, kTarGz };

// The limits for the runtime archives on this system (names follow the system's rules).
archive::Limits UnpackLimits();

// Relative "/"-separated path -> SHA-256 of every file unpacked.
using FileHashes = std::map<std::string, std::string>;

// Unpacks the archive into target, which must not exist yet; it is made with the private
// access list (platform::MakePrivateFolder). On any failure target is removed again (links
// inside removed as links), and the error says why.
[[nodiscard]] Result<FileHashes> Unpack(const std::string& archive_path, ArchiveKind kind, const std::string& target,
                                        const archive::Limits& limits);

// The hashes as text, one "<sha256>  <path>" line each, and back.
std::string FormatHashes(const FileHashes& hashes);
[[nodiscard]] Result<FileHashes> ParseHashes(std::string_view text);

// SHA-256 of a file, read in pieces without following a link at the path.
[[nodiscard]] Result<std::string> FileSha256(const std::string& path);

}  // namespace quorvane::install
