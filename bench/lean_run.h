// What the process benchmarks share: the answer through the full runner (checked once per
// series) and one timed run started as leanly as the system can (no pipes: input from a file,
// output to the null device), so a figure is the process's own cost, not the runner's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvane::bench {

inline std::string answerOf(const char* bench, const std::string& program, const std::vector<std::string>& args,
                            const std::string& input) {
  platform::RunRequest req;
  req.program = program;
  req.args = args;
  req.stdin_bytes = input;
  req.capture = platform::Capture::kStdoutOnly;
  auto r = platform::Run(req);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", bench, r.error().what());
    std::exit(1);
  }
  return r->output;
}

// Milliseconds of one run; the drains a run left (adopted by the caller) finish untimed.
inline double runOnce(const char* bench, const std::string& program, const std::vector<std::string>& args,
                      const std::string& input_file) {
  auto start = std::chrono::steady_clock::now();
  auto r = platform::RunQuiet(program, args, input_file);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  platform::WaitOrphans();
  if (!r || *r != 0) {
    std::fprintf(stderr, "%s: %s\n", bench, r ? ("exit code " + std::to_string(*r)).c_str() : r.error().what());
    std::exit(1);
  }
  return took.count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace quorvane::bench
