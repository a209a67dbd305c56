// File operations for folders that someone else may have prepared: they never go through a
// symbolic link, junction or other reparse point, whether at the file's own name, at the
// temporary name of a replacement, or at any of the `folders` nearest folders above the
// file. The folders above those are the system's (%ProgramData%, C:\Program Files) and are
// taken as they are. Meeting such a link is an error wrapping kLink that names the path;
// nothing is then read, written or removed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::platform {

extern const Error kLink;  // "is a link or reparse point"

// The bytes of a regular file, at most limit of them (a larger file is an error); none when
// the file (or a folder on its way) does not exist. Anything but a regular file is an error.
Result<std::optional<std::string>> ReadNoFollow(const std::string& path, int folders, size_t limit);

// Makes path hold bytes: written to a temporary name beside it (created exclusively), then
// renamed over it. Missing folders are created (0755); the file gets 0644.
Status ReplaceNoFollow(const std::string& path, int folders, std::string_view bytes);

// Creates a new private file (0600 where the system has such permissions) holding bytes;
// an error wrapping platform::kExists (platform/fs.h) when the name is taken by a file,
// kLink when by a link. Missing folders are created (0755).
Status CreateNoFollow(const std::string& path, int folders, std::string_view bytes);

// Deletes the file: true when it was deleted, false when it did not exist.
Result<bool> RemoveNoFollow(const std::string& path, int folders);

}  // namespace quorvane::platform
