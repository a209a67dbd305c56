#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace quorvane::platform {

void OnInterrupt(std::function<void()> fn) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here and in every thread started later; only the waiting thread takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, fn = std::move(fn)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) fn();
    }
  }).detach();
}

Status SendInterrupt(long long pid) {
  if (::kill(static_cast<pid_t>(pid), SIGINT) != 0) return Fail("kill " + std::to_string(pid) + ": " + std::strerror(errno));
  return Ok();
}

}  // namespace quorvane::platform
