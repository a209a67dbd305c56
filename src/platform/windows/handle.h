// An owned Windows handle, closed on scope exit, and the one loop that writes a buffer whole.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/windows/wide.h"

namespace quorvane::platform::win {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = (h == INVALID_HANDLE_VALUE) ? nullptr : h;
  }
  // Closes now and reports whether closing succeeded.
  bool Close() {
    if (h_ == nullptr) return true;
    BOOL ok = CloseHandle(h_);
    h_ = nullptr;
    return ok != FALSE;
  }

 private:
  HANDLE h_ = nullptr;
};

// Writes all bytes, in pieces of at most 1 GiB; the error names what.
inline Status WriteAll(HANDLE h, const std::string& what, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return Fail("write " + what + ": " + ErrorText(GetLastError()));
    bytes.remove_prefix(n);
  }
  return Ok();
}

}  // namespace quorvane::platform::win
