#include "platform/interrupt.h"

#include <windows.h>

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

}  // namespace quorvane::platform
