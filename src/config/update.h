// The record of the last self-update (cache/update.json) and the two small files through
// which a newly swapped-in program proves itself: the count of its starts and its health
// mark. Read by the self-update of the helper and by the set-up of a newly started program.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace quorvane::config {

struct Update {
  std::string From;
  std::string To;
  timefmt::Time At{};
  std::string Failed;  // left out when empty
};

// cache/update.json and whether it could be read and decoded.
std::pair<Update, bool> ReadUpdate(const Config& cfg);
Status WriteUpdate(const Config& cfg, const Update& u);
std::string EncodeUpdate(const Update& u);

// The version that marked itself healthy (cache/update-healthy): set once its set-up and
// first round succeeded. "" when none.
std::string Healthy(const Config& cfg);
Status MarkHealthy(const Config& cfg, std::string_view version);

// Starts counted for a swapped-in version that is not healthy yet (cache/update-starts).
int Starts(const Config& cfg, std::string_view version);
Status SetStarts(const Config& cfg, std::string_view version, int n);

}  // namespace quorvane::config
