// The program and Windows: the helper's service, elevation, the set-up console, helpers
// started by hand, folders for all users and the removal of the running program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/admin.h"
#include "platform/service.h"

namespace quorvane::install {

// Windows: the service QuorvaneHelper running "<program> service"; Linux: the systemd unit
// quorvane-helper running "<program> helper".
platform::ServiceConfig helperService(const std::string& program);

// Creates or updates the helper's service and starts it (see platform::InstallService).
Status installService(const std::string& program, const platform::ServiceSeams& seams = {});
// Stops and removes the service; nothing to remove is success.
Status removeService(const platform::ServiceSeams& seams = {});
// The status word of the service: "running ✅", "stopped ❌", "starting", "stopping", "",
// "not installed", or "unknown (<error>)". Never fails.
std::string serviceState(const platform::ServiceSeams& seams = {});
std::string stateWord(const Result<platform::ServiceState>& state);

// What Elevate starts: the program's arguments, with the developer's home folder and the
// elevated flag put right after the command, before any other argument (option parsing
// stops at the first argument that is not an option).
std::vector<std::string> elevatedArgs(const std::vector<std::string>& args, const std::string& home);
using RunAs = std::function<Result<int>(const std::string& program, const std::vector<std::string>& args)>;
// Starts the running program again with administrator rights (through the elevation prompt)
// with elevatedArgs, waits for it and gives its exit code. args: the command and its
// arguments.
Result<int> Elevate(const std::vector<std::string>& args, const RunAs& run_as);

struct Console {
  std::function<Result<uint32_t>()> get = platform::ConsoleInputMode;
  std::function<Status(uint32_t)> set = platform::SetConsoleInputMode;
};
// Turns quick-edit off in the set-up window, so a click into it does not freeze its output.
// Failures (no console) are ignored.
void NoQuickEdit(const Console& console = {});

// Stops helpers the developer started by hand (their start-up entry in the developer's own
// hive, and running `quorvane.exe ... helper` processes other than this one). Never fails.
void stopHandHelper(const std::string& home);
// Opens a folder the developer's processes write into to the machine's users.
Status openToUsers(const std::string& folder, const std::string& home);
// Removes the installed bin folder, moving the running program out of it first when it lies
// there (deleted at the next restart). Retries for up to ten seconds; never fails.
void removeBin(const std::string& bin);

}  // namespace quorvane::install
