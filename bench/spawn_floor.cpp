// The hook's floor: a static process that starts one child (/bin/true) the leanest way the
// system has and ends. The hook itself starts a detached drain, so it can be no cheaper.
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main() {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
