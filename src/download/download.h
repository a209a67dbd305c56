// Verified download: one file over HTTP(S) into a temporary file, handed over only when it
// is complete, within the size limit and equal to the expected SHA-256. Tried three times.
//
// Hardened beyond a plain fetch: redirects are followed only to https, a transfer slower
// than a minimum rate (over a window) fails like a stalled one, and every timeout of the
// HTTP stack is at least the idle limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace quorvane::download {

// A caller's cancellation: a stop request or a deadline, whichever comes first.
struct Context {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  bool Done() const;
  Error Err() const;  // kCancelled or kDeadline
};
extern const Error kCancelled;  // "cancelled"
extern const Error kDeadline;   // "time limit reached"

struct Limits {
  int attempts = 3;
  uint64_t size = 314572800;  // 300 MB
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds progress_every{30000};  // lines without a known length
  // Slower than this many bytes per second, averaged over rate_window, fails the attempt.
  uint64_t min_rate = 1024;
  std::chrono::milliseconds rate_window{120000};
  int max_redirects = 5;
};

enum class Progress {
  kLines,    // a line at every 10% (every progress_every when the length is unknown)
  kConsole,  // one line that updates in place
};

struct Options {
  Limits limits{};
  Progress progress = Progress::kLines;
  std::string temp_dir{};  // empty: the system's temporary folder
};

// Downloads url into a new temporary file ("quorvane-" and a random number) and gives its
// path; the caller deletes it. Each failed attempt is printed as "    <error>\n" to out and
// followed at once by the next; after the last the last error is returned. No temporary file
// is left behind on failure. Blocks.
[[nodiscard]] Result<std::string> File(const Context& ctx, const std::string& url, const std::string& sha256,
                                       std::ostream& out, const Options& opts = {});

}  // namespace quorvane::download
