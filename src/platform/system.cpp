// The clock, the same on both systems (the local offset is each system's own).
#include "platform/system.h"

namespace quorvane::platform {

timefmt::Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(timefmt::Clock::now()); }

std::string LocalStamp() {
  auto now = Now();
  return timefmt::LogStamp(now, LocalOffset(now));
}

}  // namespace quorvane::platform
