// Self-update: the release manifest, the download and check of a new program, and the swap.
#pragma once

#include "base/error.h"
#include "helper/helper.h"

namespace quorvane::helper {

Status selfUpdate(helper& h, Stop& stop, Time now);

}  // namespace quorvane::helper
