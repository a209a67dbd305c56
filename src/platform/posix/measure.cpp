/*
 * Runs a program to its end with its output discarded, and lets the process take over and wait for
 * descendants that program leaves behind. AdoptOrphans has to come before the program starts, or
 * its orphans go elsewhere and WaitOrphans does not see them.
 */
#include "platform/measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorvane::platform {

Result<int> RunQuiet(const std::string& program, const std::vector<std::string>& args, const std::string& input_file) {
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once owned is complete, since growing it could move the strings.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  if (int rc = posix_spawn_file_actions_init(&files); rc != 0) return Fail("start " + program + ": " + std::strerror(rc));
  int rc = posix_spawn_file_actions_addopen(&files, 0, input_file.c_str(), O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return Fail("start " + program + ": " + std::strerror(rc));
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Fail("wait " + program + ": " + std::strerror(errno));
  }
  // A program ended by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void AdoptOrphans() {
#ifdef __linux__
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

// Blocks until no child is left, when waitpid fails with ECHILD. It collects any child, so it must
// not run while other code waits for one of its own.
void WaitOrphans() {
  int st = 0;
  while (::waitpid(-1, &st, 0) > 0 || errno == EINTR) {
  }
}

}  // namespace quorvane::platform
