// The background helper as a system service: on Windows the service control manager, on
// Linux a systemd unit driven through systemctl.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

// The service does not exist (Windows system error 1060; Linux: no unit file).
extern const Error kNoService;
// RunService outside the service control manager (and always on Linux).
extern const Error kNotUnderServiceManager;

// Which service manager this build speaks to.
enum class ServiceManager { kWindows, kSystemd };
extern const ServiceManager kServiceManager;

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning, kOther };

struct Recovery {
  // Delay before the first, second, ... restart; the last one repeats.
  std::vector<std::chrono::seconds> restarts{};
  std::chrono::seconds reset{0};  // failure count reset after this long without failure
  bool on_non_crash_failures = false;  // a stop with a non-zero exit code counts as a failure
};

struct ServiceConfig {
  std::string name{};
  std::string display_name{};
  std::string description{};
  std::string program{};            // absolute path, unquoted
  std::vector<std::string> args{};  // after the program
  Recovery recovery{};
};

// What tests replace. Empty members: the system's own.
struct ServiceSeams {
  // Windows: the recovery settings, which Wine drops (and refuses the non-crash flag).
  std::function<Status(const std::string& name, const Recovery&)> set_recovery{};
  // Linux: the folder of unit files (/etc/systemd/system), whether systemd runs, and the
  // systemctl program (found on the search path).
  std::string unit_dir{};
  std::function<bool()> systemd_running{};
  std::string systemctl{};
};

// Windows: creates the service (own process, automatic start, error control ignore, local
// system, command line quoted), or when it exists stops it (up to 30 s) and rewrites its
// command line and start type, keeping the rest; then sets recovery and starts it.
// Linux: writes the unit file, then daemon-reload, enable and restart through systemctl
// (without systemd, a container or chroot: the unit file only).
// Blocks while an existing service stops.
Status InstallService(const ServiceConfig& cfg, const ServiceSeams& seams = {});
// Stops (up to 30 s) and deletes the service; a missing service is success.
// Linux without systemd: the unit file only.
Status RemoveService(const std::string& name, const ServiceSeams& seams = {});
// The service's state; kNoService (as the cause) when it does not exist.
Result<ServiceState> QueryService(const std::string& name, const ServiceSeams& seams = {});

using ServiceRun = std::function<Status(std::stop_token stop)>;
// Hands the process to the service control manager under `name` and runs `run` on a thread
// of its own, reporting running once it started. Stop and shutdown request the token's stop
// and wait up to `grace` for run to return; after that the service is reported stopped and
// the process ends at once (exit code 0). When run returns by itself the service stops with
// exit code 1 on an error (which sets off the recovery actions), 0 otherwise. Gives
// kNotUnderServiceManager when the process was not started by the manager.
Status RunService(const std::string& name, const ServiceRun& run, std::chrono::milliseconds grace);

}  // namespace quorvane::platform
