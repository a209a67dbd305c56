// Rate-limit usage: the Claude status line's readings, Claude Code's own cache of them,
// Codex readings from rollouts, and "usage-snapshot" events once per change.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "helper/helper.h"
#include "platform/process.h"

namespace quorvane::helper {

// One reading: tool key, session id, window in minutes, reset time (Unix seconds), used
// percentage and the reading's time. Reported once per change of percentage or reset time;
// a reading whose event cannot be made is not marked as reported.
void usage(helper& h, const std::string& tool, const std::string& session, int64_t window, int64_t reset,
           double used, Time at);
// The status line's readings in spool/usage, each reported, then deleted once the state is saved.
void claudeUsage(helper& h);
// cachedUsageUtilization of the home folder's .claude.json, once per new fetchedAtMs.
void claudeCache(helper& h);
// A span that left the outbox unsent (refused, or pushed out by newer ones): the usage
// reading it carried is due again.
void usageDropped(helper& h, std::string_view spanJson);

// The shortest text that reads back as v: plain from 1e-4 to below 1e6, else in exponent
// form with at least two digits (1e-05, 2.5e+06); NaN, +Inf and -Inf by name.
std::string formatG(double v);

// --- The status line, run by Claude Code as the developer. ---

inline constexpr std::chrono::seconds kStatuslineLimit{5};

// What the developer's own status line command gave.
struct shown {
  std::string output;  // its standard output, also when it failed or was stopped
  int status = 0;      // its exit code; 0 when none ran or it was stopped at the limit
  bool ran = false;
};

// Saves the reading in `input` (a leading byte-order mark skipped): a claudeSnap file in
// spool/usage when the rate limits changed since usage-last-claude.json. Silent.
void saveUsage(const config::Config& cfg, std::string_view input);
// The developer's own command from original-statusline.json, run with `input` on its
// standard input within `limit`. Nothing runs for a missing or unreadable file, an
// empty command or one that runs this program.
shown runOriginal(const config::Config& cfg, std::string_view input,
                  std::chrono::milliseconds limit = kStatuslineLimit);
// The system shell for the command, with a time limit, a hidden window, standard error dropped.
platform::RunRequest shellCommand(std::chrono::milliseconds limit, const std::string& command);

// saveUsage (any failure or fault in it ignored; skipped when `save` is false), then
// runOriginal with the input as received.
shown statusline(const config::Config& cfg, std::string_view input, bool save = true,
                 std::chrono::milliseconds limit = kStatuslineLimit);
// The statusline command's bytes to print.
std::string Statusline(const config::Config& cfg, std::string_view input);

}  // namespace quorvane::helper
