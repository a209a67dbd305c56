// FILETIME (100 ns ticks since 1601) <-> our time (nanoseconds since 1970).
#pragma once

#include <windows.h>

#include "base/time.h"

namespace quorvane::platform::win {

inline constexpr long long kEpochDiff100ns = 116444736000000000LL;

inline FILETIME ToFileTime(timefmt::Time t) {
  // Division drops anything below 100 ns: 250 ns becomes 2 ticks and reads back as 200 ns.
  long long ticks = t.time_since_epoch().count() / 100 + kEpochDiff100ns;
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(ticks);
  return FILETIME{u.LowPart, u.HighPart};
}

inline timefmt::Time FromFileTime(FILETIME ft) {
  ULARGE_INTEGER u{{ft.dwLowDateTime, ft.dwHighDateTime}};
  // The epoch is subtracted before scaling because present-day ticks times 100 would overflow a
  // signed 64-bit value.
  long long ns = (static_cast<long long>(u.QuadPart) - kEpochDiff100ns) * 100;
  return timefmt::Time(std::chrono::nanoseconds(ns));
}

}  // namespace quorvane::platform::win
