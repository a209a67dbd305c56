/*
 * Manages a systemd service by writing its unit file and driving systemctl. The unit file is the
 * record of installation: removal and queries look for it first and ask systemd only when it
 * exists. Where systemd is not running, installing and removing only touch the file, and a query
 * reports an installed service as stopped. The seams passed to each call can replace the unit
 * folder, the systemctl program and the test for a running systemd.
 */
#include "platform/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/posix/root.h"

namespace quorvane::platform {

const ServiceManager kServiceManager = ServiceManager::kSystemd;
const Error kNoService{"service not installed"};
const Error kNotUnderServiceManager{
    "`quorvane service` runs under the Windows service manager; on Linux the helper is the systemd unit "
    "quorvane-helper.service, or run `quorvane helper` by hand"};

namespace {

std::string unitPath(const std::string& name, const std::string& unit_dir) {
  return (unit_dir.empty() ? posix::SystemRoot() + "/etc/systemd/system" : unit_dir) + "/" + name + ".service";
}

// Under QUORVANE_ROOT systemctl is the root's own stand-in, never the system's.
std::string systemctlProgram(const ServiceSeams& seams) {
  if (!seams.systemctl.empty()) return seams.systemctl;
  std::string root = posix::SystemRoot();
  return root.empty() ? std::string("systemctl") : root + "/usr/bin/systemctl";
}

// The caller's own test wins. Under a private root an executable systemctl there is the whole
// test, since the real machine's /run says nothing about that root. Otherwise /run/systemd/system
// is checked, the folder that exists when systemd was booted as init.
bool systemdRunning(const ServiceSeams& seams) {
  if (seams.systemd_running) return seams.systemd_running();
  struct stat st{};
  if (!posix::SystemRoot().empty()) return ::access(systemctlProgram(seams).c_str(), X_OK) == 0;
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// systemd's own quoting of one ExecStart word.
std::string execWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Example: the argument 50%"x" is written as "50%%\"x\"", which systemd reads back as the
    // original single word.
    if (c == '"' || c == '\\') out += '\\';
    // "%" starts a specifier and "$" a variable inside ExecStart.
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string unitText(const ServiceConfig& cfg) {
  std::string exec = execWord(cfg.program);
  for (const auto& a : cfg.args) exec += " " + execWord(a);
  // Only the first restart delay reaches the unit, and without one 30 is written. systemd reads a
  // bare number here as seconds.
  std::string restart_sec = cfg.recovery.restarts.empty() ? "30" : std::to_string(cfg.recovery.restarts[0].count());
  // StartLimitIntervalSec=0 switches off systemd's start rate limit, so a service that keeps
  // failing is still restarted each time. With Restart=on-failure a clean exit leaves it stopped.
  return "[Unit]\n"
         "Description=" + cfg.display_name + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + exec + "\n"
         "Restart=on-failure\n"
         "RestartSec=" + restart_sec + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// An exit code other than zero still comes back as a result, not an error. QueryService relies on
// that, because is-active exits nonzero for a unit that is not active while still printing its
// state.
Result<RunResult> systemctl(const ServiceSeams& seams, const std::vector<std::string>& args) {
  return Run({.program = systemctlProgram(seams), .args = args,
              .capture = Capture::kCombined, .timeout = std::chrono::seconds(60)});
}

// Turns a nonzero exit code into an error that names the full command and what it printed.
Status systemctlOk(const ServiceSeams& seams, const std::vector<std::string>& args) {
  auto r = systemctl(seams, args);
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  if (!r) return Fail(what, r.error());
  if (r->exit_code != 0) {
    // Its output becomes part of one message line: no line feeds inside or at the end.
    std::string said;
    for (size_t at = 0; at < r->output.size();) {
      // Example: the output "one\r\n\ntwo\n" becomes "one; two". Trailing blanks are cut from each
      // line, and lines left empty add nothing.
      size_t nl = r->output.find('\n', at);
      std::string line = r->output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? r->output.size() : nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (!line.empty()) said += (said.empty() ? "" : "; ") + line;
    }
    return Fail(what + ": exit code " + std::to_string(r->exit_code) + (said.empty() ? "" : ": " + said));
  }
  return Ok();
}

}  // namespace

// Installing again overwrites the unit file. The file has to be in place before daemon-reload, and
// the reload has to come before enable and restart, or systemd would act on the old definition. A
// failing systemctl step returns its error and leaves the file written.
Status InstallService(const ServiceConfig& cfg, const ServiceSeams& seams) {
  std::string unit = cfg.name + ".service";
  std::string path = unitPath(cfg.name, seams.unit_dir);
  if (auto st = MakeDirs(Utf8(FsPath(path).parent_path())); !st) return st;
  if (auto st = WriteFile(path, unitText(cfg)); !st) return st;
  // Without systemd (a container, a chroot) the unit waits for the next boot that has it.
  if (!systemdRunning(seams)) return Ok();
  if (auto st = systemctlOk(seams, {"daemon-reload"}); !st) return st;
  if (auto st = systemctlOk(seams, {"enable", unit}); !st) return st;
  // restart starts a stopped unit and also replaces a running process, which a plain start would
  // leave on the old command line.
  return systemctlOk(seams, {"restart", unit});
}

// A missing unit file counts as already removed. The service is stopped and disabled while its
// file still exists, because systemctl needs the unit to find its install links. If that fails the
// file stays, so the call can be repeated.
Status RemoveService(const std::string& name, const ServiceSeams& seams) {
  std::string path = unitPath(name, seams.unit_dir);
  if (!Exists(path)) return Ok();
  bool systemd = systemdRunning(seams);
  if (systemd) {
    if (auto st = systemctlOk(seams, {"disable", "--now", name + ".service"}); !st) return st;
  }
  if (auto st = RemoveFile(path); !st) return st;
  if (systemd) return systemctlOk(seams, {"daemon-reload"});
  return Ok();
}

Result<ServiceState> QueryService(const std::string& name, const ServiceSeams& seams) {
  if (!Exists(unitPath(name, seams.unit_dir))) return Fail(name, kNoService);
  if (!systemdRunning(seams)) return ServiceState::kStopped;
  auto r = systemctl(seams, {"is-active", name + ".service"});
  if (!r) return Fail("systemctl is-active", r.error());
  // Only the first line counts; without a line feed the whole output is taken. Empty or unknown
  // words end up as kOther.
  std::string word = r->output.substr(0, r->output.find('\n'));
  if (word == "active" || word == "reloading") return ServiceState::kRunning;
  if (word == "activating") return ServiceState::kStartPending;
  if (word == "deactivating") return ServiceState::kStopPending;
  if (word == "inactive" || word == "failed") return ServiceState::kStopped;
  return ServiceState::kOther;
}

Status RunService(const std::string&, const ServiceRun&, std::chrono::milliseconds) {
  return Fail(kNotUnderServiceManager);
}

}  // namespace quorvane::platform
