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

}  // namespace quorvane::platform
