/*
 * Passes arguments through unchanged and moves bytes between the standard streams and memory with
 * direct system calls, flushing the C library's buffer before each write.
 */
#include "platform/args.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/fd.h"

namespace quorvane::platform {

std::vector<std::string> CommandLineArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string ReadAllStdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; other errors end the input, keeping
      // what was read.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadStdinSome() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // One successful read is enough, however short; end of input and errors both give an empty
    // string.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
}

namespace {

void writeFd(int fd, std::string_view bytes) { (void)posix::WriteAll(fd, bytes); }

}  // namespace

void WriteStdout(std::string_view bytes) {
  // Anything already in the C library's buffer goes first, to keep the order.
  std::fflush(stdout);
  writeFd(STDOUT_FILENO, bytes);
}

void WriteStderr(std::string_view bytes) {
  std::fflush(stderr);
  writeFd(STDERR_FILENO, bytes);
}

}  // namespace quorvane::platform
