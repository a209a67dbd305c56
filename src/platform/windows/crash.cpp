#include "platform/crash.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/shared.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

namespace {

HANDLE noteFile = INVALID_HANDLE_VALUE;

void writeNote() {
  if (noteFile == INVALID_HANDLE_VALUE) return;
  const std::string_view note = shared::CrashNoteText();
  const size_t n = note.size();
  SetFilePointer(noteFile, 0, nullptr, FILE_BEGIN);
  DWORD written = 0;
  WriteFile(noteFile, note.data(), static_cast<DWORD>(n), &written, nullptr);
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

}  // namespace quorvane::platform
