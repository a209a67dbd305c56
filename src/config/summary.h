// The helper's summary (cache/helper-summary.json): what the status command shows of the
// helper. The helper's log lies in helper/, which only SYSTEM and administrators read; this
// small record lies where every user may read it and only the helper writes.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace quorvane::config {

struct Summary {
  std::string Version;    // the helper's program version
  std::string Round;      // when the last round began: local "YYYY-MM-DD hh:mm:ss"
  std::string Result;     // "ok", or what went wrong in it, in a few words
  std::string LastError;  // the last line the helper logged in a round since its start
};

// Written after every round (never flushed: it is shown, not relied on).
Status WriteSummary(const Config& cfg, const Summary& s);
// Read with a size bound; an error when missing or damaged.
Result<Summary> ReadSummary(const std::string& dir);

}  // namespace quorvane::config
