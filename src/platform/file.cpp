// InputFile's exact read, the same on both systems (the halves read some: posix/file.cpp,
// windows/file.cpp).
#include "platform/file.h"

#include "platform/shared.h"

namespace quorvane::platform {

Status InputFile::ReadExactly(int64_t offset, char* buf, size_t n) const {
  return shared::ReadExactly(path_, offset, buf, n, [this](int64_t at, char* b, size_t k) { return ReadSome(at, b, k); });
}

}  // namespace quorvane::platform
