/*
 * Keeps no entries on this system: writing and removing succeed without effect, and reading finds
 * none, without an error.
 */
#include "platform/apps_entry.h"

namespace quorvane::platform {

bool AppsEntriesKept() { return false; }
Status WriteAppsEntry(const std::string&, const AppsEntry&) { return Ok(); }
Result<std::optional<AppsEntry>> ReadAppsEntry(const std::string&) { return std::optional<AppsEntry>(); }
Status RemoveAppsEntry(const std::string&) { return Ok(); }

}  // namespace quorvane::platform
