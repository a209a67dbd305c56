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
// The Windows owner and access lists (SDDL) the install gives, kept here so that every
// build can check them entry by entry. Each is protected (nothing inherited from above) and
// set on the object alone, never propagated to what lies below.
// The data folder and its program folders: Administrators own them; SYSTEM and
// Administrators full control, Users read and execute.
inline constexpr char kAdminFolderList[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The folders every user writes, as a shared machine folder: SYSTEM and Administrators full
// control; Users on the folder itself only list, traverse and add files and folders; the
// creator of an entry gets modify on it (inherit-only, CREATOR OWNER), and OWNER RIGHTS
// leaves that owner nothing more (no WRITE_DAC or WRITE_OWNER: no re-permitting what they
// made, e.g. to shut SYSTEM out). So one user cannot read, change or delete another's.
inline constexpr char kUserFolderList[] =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200af;;;BU)(A;OICIIO;0x1301bf;;;CO)(A;OICIIO;0x1301bf;;;OW)";
// The keep file in each of those (careful.h's kKeepName): readable by all, changed by none
// but SYSTEM and Administrators.
inline constexpr char kKeepFileList[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";

// A folder of the data folder that only the system account and administrators change (the
// data folder itself, bin, runtime, recorders, backups, cache): made when missing (with its
// parents), or taken when found. It must be a folder, not a link or junction, owned by the
// system account, the administrators or this user (else refused, naming the owner); its
// access list is then set again: Windows full control for SYSTEM and Administrators, read
// and execute for Users, nothing inherited from above; POSIX mode 0755.
Status MakeAdminFolder(const std::string& path);
// Lets the users of the machine add to the folder (made when missing), which is checked as
// in MakeAdminFolder; each user may change only what they made. Windows: kUserFolderList,
// owner Administrators. POSIX: owned by root (this user), mode 1777 (the sticky bit: an
// entry is renamed or deleted only by its owner). Either way the folder then holds the keep
// file (careful.h's kKeepName), owned by the system account. home is no longer used.
Status OpenToUsers(const std::string& folder, const std::string& home);
// The folder's access list as text (Windows: SDDL of owner and DACL; POSIX: "<mode octal> <uid>"),
// for tests and diagnosis.
Result<std::string> FolderAccess(const std::string& path);

}  // namespace quorvane::platform
