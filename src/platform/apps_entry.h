// The program's entry in the list of installed programs (Settings > Apps, Programs and
// Features; device management reads its version): on Windows a key below
// HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall (the 64-bit view). Other systems
// keep no such list: writing and removing do nothing there and reading finds none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace quorvane::platform {

struct AppsEntry {
  std::string displayName;
  std::string displayVersion;
  std::string publisher;
  std::string installLocation;
  std::string uninstallString;  // a command line, run elevated by Settings
  std::string displayIcon;
  uint32_t estimatedSizeKB = 0;
  // Written as NoModify = NoRepair = 1 (there is nothing to modify or repair).
};

// Whether this system keeps such a list at all (Windows).
bool AppsEntriesKept();
// Creates or rewrites the key `key` with the entry's values.
Status WriteAppsEntry(const std::string& key, const AppsEntry& entry);
// The entry under `key`; none when the key does not exist.
Result<std::optional<AppsEntry>> ReadAppsEntry(const std::string& key);
// Removes the key; a missing one is success.
Status RemoveAppsEntry(const std::string& key);

}  // namespace quorvane::platform
