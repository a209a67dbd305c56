// The note both halves' fault handlers write (posix/crash.cpp, windows/crash.cpp).
#include "platform/crash.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/shared.h"

namespace quorvane::platform {

namespace {

char note[4096];
std::atomic<size_t> noteLen{0};

}  // namespace

void CrashNote(std::string_view text) {
  size_t n = std::min(text.size(), sizeof note);
  noteLen.store(0);
  std::memcpy(note, text.data(), n);
  noteLen.store(n);
}

std::string_view shared::CrashNoteText() { return std::string_view(note, noteLen.load()); }

}  // namespace quorvane::platform
