/*
 * Connects the program to the system it is installed on: it describes the helper as a service,
 * restarts the program with administrator rights, and clears away running helpers and the bin
 * folder. helperService is the one description that installing, removing and querying share, so
 * they agree on the name. Steps that tests replace come in as seams or function objects.
 * NoQuickEdit, stopHandHelper and removeBin swallow their failures, while the install and
 * elevation calls hand theirs back.
 */
#include "install/service.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tree.h"

namespace quorvane::install {

namespace {

// Windows takes a change to the quick-edit bit only when the extended-flags bit is set in the same
// call.
constexpr uint32_t kQuickEdit = 0x0040, kExtendedFlags = 0x0080;

bool windows() { return platform::kServiceManager == platform::ServiceManager::kWindows; }

// A folder path compared without regard to letter case or separator.
std::string folderKey(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

platform::ServiceConfig helperService(const std::string& program) {
  using std::chrono::seconds;
  return {
      .name = windows() ? "QuorvaneHelper" : "quorvane-helper",
      .display_name = "Quorvane helper",
      .description = "Backs up AI coding chats and finds AI commits for the Quorvane Tool.",
      .program = program,
      // systemd has no `service` entry point: the unit runs the helper in the foreground.
      .args = {windows() ? "service" : "helper"},
      .recovery = {.restarts = {seconds(30), seconds(60), seconds(300)},
                   .reset = seconds(86400),
                   .on_non_crash_failures = true},
  };
}

Status installService(const std::string& program, const platform::ServiceSeams& seams) {
  return platform::InstallService(helperService(program), seams);
}

Status removeService(const platform::ServiceSeams& seams) {
  // Only the name matters here, so the program path can be empty.
  return platform::RemoveService(helperService("").name, seams);
}

std::string stateWord(const Result<platform::ServiceState>& state) {
  using platform::ServiceState;
  if (!state) {
    // A service that isn't there is an ordinary answer, told apart from a failed query by its
    // error code.
    if (Is(state.error(), platform::kNoService)) return "not installed";
    return "unknown (" + state.error().message() + ")";
  }
  switch (*state) {
    case ServiceState::kRunning: return "running ✅";
    case ServiceState::kStopped: return "stopped ❌";
    case ServiceState::kStartPending: return "starting";
    case ServiceState::kStopPending: return "stopping";
    case ServiceState::kOther: return "";
  }
  return "";
}

std::string serviceState(const platform::ServiceSeams& seams) {
  return stateWord(platform::QueryService(helperService("").name, seams));
}

std::vector<std::string> elevatedArgs(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> out;
  if (!args.empty()) out.push_back(args[0]);
  out.insert(out.end(), {"--home", home, "--elevated"});
  // The size test keeps begin() + 1 valid when args is empty.
  if (args.size() > 1) out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

Result<int> Elevate(const std::vector<std::string>& args, const RunAs& run_as) {
  // Looked up before elevating, because the elevated process may run under another account with
  // another home.
  auto home = platform::HomeDir();
  if (!home) return Fail("home folder", home.error());
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail("program path", exe.error());
  return run_as(*exe, elevatedArgs(args, *home));
}

void NoQuickEdit(const Console& console) {
  auto mode = console.get();
  if (!mode) return;
  (void)console.set((*mode & ~kQuickEdit) | kExtendedFlags);
}

void stopHandHelper(const std::string& home) {
  (void)platform::RemoveUserRunEntry(home, "Quorvane helper (dev)");
  if (!windows()) return;
  // The pattern wants helper as the last word of the command line, so a process started as
  // "quorvane.exe service" is left alone, and the pid test spares this process.
  std::string script = "$me = " + std::to_string(platform::CurrentPid()) +
                       "; Get-CimInstance Win32_Process -Filter \"Name='quorvane.exe'\" | "
                       "Where-Object { $_.ProcessId -ne $me -and $_.CommandLine -match '\\shelper\\s*$' } | "
                       "ForEach-Object { Stop-Process -Id $_.ProcessId -Force }";
  (void)platform::Run({.program = platform::SystemProgram("WindowsPowerShell\\v1.0\\powershell.exe"),
                       .args = {"-NoProfile", "-Command", script},
                       .timeout = std::chrono::seconds(60),
                       .window = platform::Window::kHidden});
}

Status openToUsers(const std::string& folder, const std::string& home) { return platform::OpenToUsers(folder, home); }

void removeBin(const std::string& bin) {
  namespace fs = std::filesystem;
  // Windows refuses to delete a running program but lets it be renamed, so it is moved away before
  // the folder goes.
  if (auto exe = platform::ExecutablePath(); exe && folderKey(Utf8(FsPath(*exe).parent_path())) == folderKey(bin)) {
    std::string moved = platform::TempDir() + "/quorvane-uninstalled-" + std::to_string(platform::CurrentPid()) + ".exe";
    if (platform::RenameReplace(*exe, moved)) (void)platform::DeleteAtReboot(moved);
  }
  // Files can stay locked for a moment after a process ends, hence ten tries a second apart; after
  // that the folder is left as it is.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (platform::RemoveTree(bin) && !platform::Exists(bin)) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace quorvane::install
