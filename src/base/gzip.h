// gzip streams in memory (zlib; libdeflate compresses where it is built in).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::gzip {

// One complete gzip member holding data, about as small as zlib's default level makes it.
[[nodiscard]] Result<std::string> Compress(std::string_view data);

// The data of a complete gzip stream (one member or several in a row, nothing after the
// last). Fails on a cut or damaged stream, and when the data would exceed limit bytes.
[[nodiscard]] Result<std::string> Decompress(std::string_view gz, size_t limit = size_t(1) << 30);

}  // namespace quorvane::gzip
