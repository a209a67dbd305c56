// What posix/fs.cpp and windows/fs.cpp share: the errors, the account a test stands in
// for, Reader's exact read.
#include "platform/fs.h"

#include <mutex>

#include "platform/shared.h"

namespace quorvane::platform {

const Error kLinked{"is a link or reparse point"};
const Error kNotOurs{"belongs to another account"};
const Error kNoFile{"no such file"};

namespace {

std::mutex accountMu;
std::string accountOverride;

}  // namespace

std::string shared::AccountOverride() {
  std::lock_guard lock(accountMu);
  return accountOverride;
}

void SetAccountForTesting(std::string id) {
  std::lock_guard lock(accountMu);
  accountOverride = std::move(id);
}

Status Reader::ReadExactly(int64_t offset, char* buf, size_t n) const {
  return shared::ReadExactly(path_, offset, buf, n, [this](int64_t at, char* b, size_t k) { return ReadSome(at, b, k); });
}

}  // namespace quorvane::platform
