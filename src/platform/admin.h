// What the set-up does with the system as an administrator: elevation, the console of the
// set-up window, the system's own tools, folders for all users, files in use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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
// "runas" verb (the elevation prompt), no working folder, a normally shown window; calls
// started (when given) once it runs, then waits until it ends and gives its exit code
// (SEE_MASK_NOCLOSEPROCESS, GetExitCodeProcess). A refused prompt is an error. Linux: an
// error, there is no prompt to ask.
Result<int> ShellRunAs(const std::string& program, const std::vector<std::string>& args,
                       const std::function<void()>& started = {});
// Whether this process is alone in its console: the window Windows opened for a double
// click (GetConsoleProcessList gives 1); a terminal's console holds its shell as well.
// POSIX: false, there is no double click into a console.
bool AloneInConsole();
// What a command that needs administrator rights tells a user who has none to do:
// Windows "run it from an administrator console", POSIX "run it as root (sudo)".
std::string AdminHint();
// For tests: a token of this account without administrator rights, for RunRequest::token
// (Windows: the elevated token's linked token, as a primary token; under Wine the default
// token is elevated and this is the way to a non-elevated child). POSIX: an error (tests
// run such a child under an unused uid).
Result<std::shared_ptr<void>> UnelevatedToken();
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
// A folder of the data folder that only the system account and administrators change (the
// data folder itself, bin, runtime, recorders, backups, cache): made when missing (with its
// parents), or taken when found. It must be a folder, not a link or junction, owned by the
// system account, the administrators or this user (else refused, naming the owner); its
// access list is then set again: Windows full control for SYSTEM and Administrators, read
// and execute for Users, nothing inherited from above; POSIX mode 0755.
Status MakeAdminFolder(const std::string& path);
// Lets the users of the machine write into the folder (made when missing), which is
// checked as in MakeAdminFolder. Windows: as MakeAdminFolder, and the Users group may list
// it and add files and folders to it, and modify everything inside (inherit-only), but not
// delete, rename or re-permit the folder itself. POSIX: the owner of home becomes its owner.
Status OpenToUsers(const std::string& folder, const std::string& home);
// The folder's access list as text (Windows: SDDL of the DACL; POSIX: "<mode octal> <uid>"),
// for tests and diagnosis.
Result<std::string> FolderAccess(const std::string& path);

}  // namespace quorvane::platform
