// Folder trees that the privileged side unpacks into and removes: the runtimes, a failed
// unpacking, later the uninstall. Nothing here follows a link: a symbolic link, junction or
// other reparse point is handled as the link itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::platform {

// Removes path with everything below it. A link anywhere (path itself included) is removed
// as a link and never entered. Absence is not an error. Read-only files are removed too.
Status RemoveTree(const std::string& path);

// Creates a new folder whose parent exists; fails when anything is at path already. POSIX:
// 0755. Windows: a protected access list of full control for SYSTEM and Administrators and
// read and execute for Users, inherited by what is made inside.
Status MakePrivateFolder(const std::string& path);

// Fails unless path is a folder (not a link) owned by this process's user, by root / SYSTEM
// or by the Administrators group.
Status CheckFolderOwner(const std::string& path);

// Creates one folder (0755) inside a tree; an existing folder (not a link) is fine.
Status MakeFolder(const std::string& path);

// Renames the folder from to to, where nothing may exist yet (Windows' replacing rename
// does not take folders).
Status RenameFolder(const std::string& from, const std::string& to);

// Makes a symbolic link at path whose target is the text target, verbatim.
Status MakeSymlink(const std::string& target, const std::string& path);

// Whether names follow Windows rules here: "\" separates, letter case does not tell names
// apart, device names are reserved.
bool WindowsNames();
// The build's system and processor, joined by "/": "windows/amd64", "linux/arm64", ...
std::string PlatformKey();
// A program's file name on this system: "node" -> "node.exe" on Windows.
std::string ExeName(std::string_view base);

}  // namespace quorvane::platform
