#include "platform/crash.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/windows/wide.h"

namespace quorvane::platform {

namespace {

char note[4096];
std::atomic<size_t> noteLen{0};
HANDLE noteFile = INVALID_HANDLE_VALUE;

void writeNote() {
  if (noteFile == INVALID_HANDLE_VALUE) return;
  size_t n = noteLen.load();
  SetFilePointer(noteFile, 0, nullptr, FILE_BEGIN);
  DWORD written = 0;
  WriteFile(noteFile, note, static_cast<DWORD>(n), &written, nullptr);
  SetEndOfFile(noteFile);
  FlushFileBuffers(noteFile);
}

LONG WINAPI onException(EXCEPTION_POINTERS*) {
  writeNote();
  return EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int) {
  writeNote();
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

}  // namespace

Status ArmCrashNote(const std::string& path) {
  noteFile = CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (noteFile == INVALID_HANDLE_VALUE) return Fail("open " + path + ": " + win::ErrorText(GetLastError()));
  // Room for the filter after a stack overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(onException);
  std::signal(SIGABRT, onAbort);
  return Ok();
}

void CrashNote(std::string_view text) {
  size_t n = std::min(text.size(), sizeof note);
  noteLen.store(0);
  std::memcpy(note, text.data(), n);
  noteLen.store(n);
}

}  // namespace quorvane::platform
