#include "platform/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvane::platform {

namespace {

char note[4096];
std::atomic<size_t> noteLen{0};
int noteFd = -1;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Async-signal-safe only: pwrite, ftruncate, signal, raise.
void onFault(int sig) {
  size_t n = noteLen.load();
  if (noteFd >= 0) {
    ssize_t w = ::pwrite(noteFd, note, n, 0);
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
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  return Ok();
}

void CrashNote(std::string_view text) {
  size_t n = std::min(text.size(), sizeof note);
  noteLen.store(0);
  std::memcpy(note, text.data(), n);
  noteLen.store(n);
}

}  // namespace quorvane::platform
