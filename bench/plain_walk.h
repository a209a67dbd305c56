// The reference a folder walk is measured against: the plainest walk the system has (POSIX:
// openat from the parent, fdopendir, fstatat of every entry), counting files and their bytes.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::bench {

struct WalkCount {
  int64_t files = 0;
  int64_t bytes = 0;
};

WalkCount PlainWalk(const std::string& root);

}  // namespace quorvane::bench
