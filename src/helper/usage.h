// Rate-limit usage: the Claude status line's readings, Codex readings from rollouts, and
// "usage-snapshot" events once per change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "helper/helper.h"

namespace quorvane::helper {

// One reading: tool key, session id, window in minutes, reset time (Unix seconds), used
// percentage and the reading's time.
void usage(helper& h, const std::string& tool, const std::string& session, int64_t window, int64_t reset,
           double used, Time at);
void claudeUsage(helper& h);
void claudeCache(helper& h);

// The statusline command: saves the reading in `input`, then gives what the developer's own
// status line command printed.
std::string Statusline(const config::Config& cfg, std::string_view input);

}  // namespace quorvane::helper
