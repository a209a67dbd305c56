// What the set-up does with the system as an administrator: elevation, the console of the
// set-up window, the system's own tools, folders for all users, files in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

// The data folder an install sets up: Windows the ProgramData known folder (never the
// variable, which a user can set) joined with Quorvane; elsewhere $ProgramData/Quorvane when
// the variable is set (tests), else /var/lib/quorvane.
std::string InstallDir();
// Whether the process has administrator rights (Windows: the token's elevation; Linux: root).
bool IsElevated();
// Starts program with the arguments (each quoted by the Windows rules) through the shell's
// "runas" verb (the elevation prompt), no working folder, a normally shown window; does not
// wait for it. Linux: an error, there is no prompt to ask.
Status ShellRunAs(const std::string& program, const std::vector<std::string>& args);
// The console mode of standard input; an error when it is no console.
Result<uint32_t> ConsoleInputMode();
Status SetConsoleInputMode(uint32_t mode);
// A program of the system's own folder by its file name (Windows: System32\name), never
// found through the search path, which a user can change.
std::string SystemProgram(const std::string& name);
// Deletes the file at the next restart (Windows: MOVEFILE_DELAY_UNTIL_REBOOT); Linux: now.
Status DeleteAtReboot(const std::string& path);
// Removes the named value from the start-up (Run) key of the user whose profile folder is
// home: that user's own hive, also when an administrator runs this. Absence is no error.
// Linux: nothing to do.
Status RemoveUserRunEntry(const std::string& home, const std::string& value);
// Lets the users of the machine modify the folder and what it will hold (Windows: the
// Users group, inherited; Linux: the owner of home becomes its owner).
Status OpenToUsers(const std::string& folder, const std::string& home);

}  // namespace quorvane::platform
