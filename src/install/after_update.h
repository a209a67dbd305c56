// The set-up of a newly started program: a version that differs from the one last set up
// finishes its own set-up (folders, recorders, runtimes, hooks, registration, self-test),
// or, when that fails for a version a self-update has just put in place, puts the previous
// program back and reports the failure. StartGuard runs before it at every service start:
// a swapped-in version that has not marked itself healthy within three starts is rolled
// back there, whatever made those starts fail.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "install/recorders.h"
#include "platform/apps_entry.h"
#include "settings/settings.h"

namespace quorvane::install {

// Starts of a swapped-in version without its health mark that are let through; the next one
// rolls it back.
inline constexpr int kHealthyWithin = 3;

struct AfterUpdateSteps {
  std::function<Result<std::pair<std::string, std::string>>(const std::string& dir, std::ostream& out)> runtimes;
  // Registration with the stored name, refresh on; updates and saves the configuration.
  std::function<Status(config::Config& cfg)> registerLaptop;
  std::function<Status(const config::Config& cfg)> selftest;
  // An event to the backend ("update_failed", "setup_failed").
  std::function<Status(const config::Config& cfg, std::string_view type, const json::Value& details)> event;
  // Whether an error means that a server could not be reached (tried again later).
  std::function<bool(const Error&)> unreachable;
  std::function<settings::Settings(const std::string& dir)> settings{};
  std::function<bool()> elevated{};       // empty: platform::IsElevated
  std::string program{};                  // empty: the running executable
  std::optional<RecorderTree> recorders{}; // empty: the carried ones
  // Where log lines also go (the helper's standard output); empty: standard output.
  std::function<void(std::string_view)> out{};
  // Rewrites the program's entry among the installed programs (its version); empty: none.
  std::function<Status(const platform::AppsEntry& entry)> listApp{};
};

enum class SetUp {
  kNothing,       // versions equal, or not elevated
  kDone,          // set up now
  kLater,         // a server could not be reached: the helper runs, the set-up is tried again
  kFailedRunsOn,  // failed for a version that is no fresh self-update: reported, the helper runs
};

// The set-up; an error ends the command (a roll-back, another helper holding the lock).
// holdsLock: the caller already holds the helper's lock (the helper trying again).
Result<SetUp> AfterUpdate(config::Config& cfg, const std::string& version, const AfterUpdateSteps& steps,
                          bool holdsLock = false);

// Counts this start of a swapped-in version that is not healthy yet; the start after the
// third rolls it back (an error: the command ends and the previous program starts next).
Status StartGuard(config::Config& cfg, const std::string& version, const AfterUpdateSteps& steps);

// Puts "<program>.old" back under the program's name, the failing one becoming ".bad".
Status rollBack(const std::string& program);

}  // namespace quorvane::install
