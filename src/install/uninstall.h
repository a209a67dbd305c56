// Uninstall and status.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "install/service.h"
#include "settings/settings.h"

namespace quorvane::install {

struct UninstallSteps {
  // Tells the backend that the laptop leaves (the "uninstalled" event).
  std::function<Status(const config::Config& cfg)> tellServer;
  std::function<Status()> removeService;
  std::function<void(const std::string& home)> stopHandHelper;
  // Where the tools' settings are; empty: settings::Default (the machine-wide files).
  std::function<settings::Settings(const std::string& dir)> settings{};
  // Takes the program out of the installed programs, after everything else went; empty:
  // nothing to take out (tests).
  std::function<Status()> unlistApp{};
};

// Stops and removes the service, takes the hooks out and deletes the data folder's content
// but backups/ (and bin/ when it resists). A service that cannot be removed ends it before
// anything else is touched; a later failing step is reported and the others still run; the
// server hears of the uninstall only when every step succeeded. Writes its progress to out.
Status Uninstall(const std::string& dir, const std::string& home, std::ostream& out, const UninstallSteps& steps);

// What is installed and running, one line each (the status command).
// apps_word: the line on the entry among the installed programs (empty: no such line).
void ShowStatus(const std::string& dir, const std::string& version, std::ostream& out,
            const std::function<std::string()>& service_word, const settings::Settings& places,
            const std::function<std::string()>& apps_word = {});
// That line's word: "Quorvane <version> ✅", "❌ not listed" or "unknown (<error>)"; empty
// where the system keeps no such list.
std::string appsWord();

}  // namespace quorvane::install
