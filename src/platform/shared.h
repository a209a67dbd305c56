// What the POSIX and Windows halves have in common, written once (src/platform/*.cpp); for
// the halves only, never included outside src/platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::platform::shared {

// The elements of a "/"-separated relative path; "." or "..", or an element holding one of
// refused (the system's other separators), is an error. Empty elements are dropped.
[[nodiscard]] Result<std::vector<std::string>> Elements(const std::string& rel, std::string_view refused);
// What each half refuses inside an element besides "/" (POSIX "\\", Windows "\\:").
extern const char kRefusedInElement[];
// root, or root/rel.
std::string Joined(const std::string& root, const std::string& rel);

// Reads a whole file of size bytes (as its handle said) through read (up to n bytes, 0 at
// the end), at most cap bytes: a larger size fails with kTooLarge before any read, and a
// file that grows meanwhile is read one byte past the cap at most, then refused.
[[nodiscard]] Result<std::string> ReadCapped(const std::string& what, int64_t size, size_t cap,
                                             const std::function<Result<size_t>(char* buf, size_t n)>& read);

// Reads to the end through read (up to n bytes, 0 at the end) in pieces of 64 KiB; more
// than cap bytes fails ("larger than cap bytes") without a size taken first.
[[nodiscard]] Result<std::string> ReadToEnd(const std::string& what, size_t cap,
                                            const std::function<Result<size_t>(char* buf, size_t n)>& read);

// n bytes at offset through some (up to n bytes, 0 at the end); fewer is an error.
[[nodiscard]] Status ReadExactly(const std::string& what, int64_t offset, char* buf, size_t n,
                                 const std::function<Result<size_t>(int64_t offset, char* buf, size_t n)>& some);

// Appends a chunk of output, keeping only the last keep bytes when keep is set.
void KeepTail(std::string& out, const char* data, size_t n, size_t keep);
// After the child has ended, output that its own children keep writing is read only while
// it keeps coming: a grandchild holding the pipe must not hold the caller.
inline constexpr auto kDrainGrace = std::chrono::milliseconds(200);
inline constexpr auto kDrainMax = std::chrono::seconds(2);

// The account SetAccountForTesting set; "" for the real one.
std::string AccountOverride();

// The text last given to CrashNote (safe in a signal handler or exception filter: a fixed
// buffer, no allocation).
std::string_view CrashNoteText();

}  // namespace quorvane::platform::shared
