// The parts of running a child that are the same on both systems.
#include "platform/process.h"

#include "platform/shared.h"

namespace quorvane::platform::shared {

void KeepTail(std::string& out, const char* data, size_t n, size_t keep) {
  if (keep == 0) {
    out.append(data, n);
    return;
  }
  if (n >= keep) {
    out.assign(data + (n - keep), keep);
    return;
  }
  if (out.size() + n > keep) out.erase(0, out.size() + n - keep);
  out.append(data, n);
}

}  // namespace quorvane::platform::shared
