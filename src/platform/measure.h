// Process starts as lean as the system makes them, for benchmarks that measure what a
// process costs rather than what the runner costs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

// Runs the program with standard input from the file and its output on the null device,
// waits for it and gives its exit code. No pipes, no time limit.
Result<int> RunQuiet(const std::string& program, const std::vector<std::string>& args, const std::string& input_file);

// Makes this process the parent of the orphans its children leave (a detached drain, say),
// so that WaitOrphans can let their work end before the next measurement instead of
// charging it to whatever runs then. A no-op where the system has no such thing.
void AdoptOrphans();
// Waits until every child and adopted orphan has ended.
void WaitOrphans();

}  // namespace quorvane::platform
