// File-system operations whose behaviour differs between the systems. Paths are UTF-8;
// "/" and (on Windows) "\" both separate elements.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace quorvane::platform {

// Renames from over to, replacing an existing file (MoveFileEx with REPLACE_EXISTING).
Status RenameReplace(const std::string& from, const std::string& to);
// Creates the file, failing when it exists (kExists then); writes content and closes it.
extern const Error kExists;
Status CreateExclusive(const std::string& path, std::string_view content);
// Sets the access and modification times.
Status SetFileTimes(const std::string& path, timefmt::Time t);
// The modification time; an error when the file cannot be read.
Result<timefmt::Time> ModTime(const std::string& path);
// Creates the folder with its missing parents (0755).
Status MakeDirs(const std::string& path);
// Appends the bytes with one write (O_APPEND / FILE_APPEND_DATA), creating the file.
Status AppendOnce(const std::string& path, std::string_view bytes);
// Writes (creating or truncating) the file.
Status WriteFile(const std::string& path, std::string_view bytes);
Result<std::string> ReadFile(const std::string& path);
// Removes a file; absence is not an error.
Status RemoveFile(const std::string& path);
bool Exists(const std::string& path);

}  // namespace quorvane::platform
