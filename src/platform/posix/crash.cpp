/*
 * Arms a handler for five fatal signals that writes a prepared note into an already opened file,
 * cuts the file to the note's length and lets the signal end the process. ArmCrashNote does the
 * opening ahead of time and leaves the descriptor in noteFd, the handler's only link to that file.
 */
#include "platform/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/shared.h"

namespace quorvane::platform {

namespace {

int noteFd = -1;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Async-signal-safe only: pwrite, ftruncate, signal, raise.
void onFault(int sig) {
  const std::string_view note = shared::CrashNoteText();
  const size_t n = note.size();
  if (noteFd >= 0) {
    ssize_t w = ::pwrite(noteFd, note.data(), n, 0);
    (void)w;
    (void)::ftruncate(noteFd, static_cast<off_t>(n));
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

Status ArmCrashNote(const std::string& path) {
  noteFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (noteFd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  // A stack overflow leaves no stack for the handler: give it one of its own.
  static std::vector<char> alt(size_t(64) << 10);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onFault;
  // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
  // onFault can't re-enter it.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  return Ok();
}

}  // namespace quorvane::platform
