#include "platform/interrupt.h"

#include <windows.h>

#include <string>

namespace quorvane::platform {

namespace {

std::function<void()>& handler() {
  static std::function<void()> fn;
  return fn;
}

BOOL WINAPI onCtrl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    if (handler()) handler()();
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void OnInterrupt(std::function<void()> fn) {
  handler() = std::move(fn);
  SetConsoleCtrlHandler(onCtrl, TRUE);
}

Status SendInterrupt(long long pid) {
  return Fail("interrupt " + std::to_string(pid) + ": only processes of our own console can be interrupted");
}

}  // namespace quorvane::platform
