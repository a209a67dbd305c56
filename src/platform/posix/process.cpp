#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "platform/posix/account.h"
#include "platform/posix/fd.h"
#include "platform/search_path.h"
#include "platform/shared.h"

extern char** environ;

namespace quorvane::platform {

namespace {

using posix::Fd;

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// argv/envp as the exec calls want them; built before fork (no allocation after it).
struct CStrings {
  std::vector<std::string> owned;
  std::vector<char*> ptrs;
  explicit CStrings(std::vector<std::string> v) : owned(std::move(v)) {
    for (auto& s : owned) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Duplicate names: the last one wins, in the place of the first.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  std::map<std::string, bool> done;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    if (done[name]) continue;
    done[name] = true;
    out.push_back(env[last[name]]);
  }
  return out;
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

pid_t waitFor(pid_t pid, int* status, int flags) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

using Clock = std::chrono::steady_clock;


// Kills the child's process group (its own children too) and collects the child.
void endTree(pid_t pid, int& status, RunResult& res, bool atLimit) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  waitFor(pid, &status, 0);
  (atLimit ? res.timed_out : res.cancelled) = true;
  res.exit_code = -1;
}

// Moves stdin bytes in and output out until the child ends (or the time limit), then drains.
void pump(pid_t pid, Fd& in, Fd& out, std::string_view input, const RunRequest& req, RunResult& res) {
  if (in.ok()) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  const bool limited = req.timeout.count() > 0;
  const auto deadline = Clock::now() + req.timeout;
  bool exited = false;
  auto quietSince = Clock::now();
  auto exitedAt = Clock::now();
  char buf[65536];
  while (out.ok()) {
    if (!exited) {
      int status = 0;
      if (waitFor(pid, &status, WNOHANG) == pid) {
        exited = true;
        res.exit_code = exitCodeOf(status);
        in.reset();
        quietSince = exitedAt = Clock::now();
      } else if ((limited && Clock::now() >= deadline) || (req.cancelled && req.cancelled())) {
        endTree(pid, status, res, limited && Clock::now() >= deadline);
        exited = true;
        in.reset();
        quietSince = exitedAt = Clock::now();
      }
    }
    if (exited && (Clock::now() - quietSince >= shared::kDrainGrace || Clock::now() - exitedAt >= shared::kDrainMax)) break;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.ok() ? in.get() : -1, POLLOUT, 0}};
    int wait_ms = exited ? 20 : 50;
    if (limited && !exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out.get(), buf, sizeof buf);
      if (r > 0) {
        shared::KeepTail(res.output, buf, static_cast<size_t>(r), req.keep_output);
        quietSince = Clock::now();
      } else if (r == 0 || errno != EINTR) {
        out.reset();  // every writer has closed it
      }
    }
    if (in.ok() && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.get(), input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) in.reset();
    }
  }
  if (!exited) {
    // Output closed before the child ended: end its input too (it may be waiting for the
    // end of it) and wait for it within the limit.
    in.reset();
    int status = 0;
    // A child usually ends right after it closed its output: look again soon at first,
    // then less often, so a quick child costs its caller no fixed sleep.
    useconds_t pause = 50;
    for (;;) {
      if (waitFor(pid, &status, WNOHANG) == pid) {
        res.exit_code = exitCodeOf(status);
        break;
      }
      if ((limited && Clock::now() >= deadline) || (req.cancelled && req.cancelled())) {
        endTree(pid, status, res, limited && Clock::now() >= deadline);
        break;
      }
      ::usleep(pause);
      pause = std::min<useconds_t>(pause * 2, 5000);
    }
  }
}

// SIGPIPE from writing to a child that ended must not end the caller: block it in this
// thread and swallow a pending one before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

}  // namespace

bool ProcessRunning(long long pid) {
  // kill(0) and negative ids address process groups, never one process.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it exists but belongs to someone else
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {

// Waits for a detached child from a thread of its own, so that a caller that lives on never
// keeps it as a zombie. The thread starts with every signal blocked (signals meant for
// the process go to its own threads) and ends with the child, or with the process.
void reapLater(pid_t pid) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child is reaped when this process ends.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

// One posix_spawn: a new session (so no terminal or process-group signal of the caller
// reaches it), the standard streams on /dev/null, the signal state of a fresh process. The
// caller waits only as long as the spawn itself (glibc's spawn returns once the child has
// executed the program, and reports a failed exec).
Result<long long> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                Reaping reaping) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  CStrings cargv(std::move(argv));

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&files); rc != 0) return Fail("start " + program + ": " + std::strerror(rc));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&files);
    return Fail("start " + program + ": " + std::strerror(rc));
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&files, 1, 2);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawnp(&pid, cargv.ptrs[0], &files, &attr, cargv.ptrs.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return Fail("start " + program + ": " + std::strerror(rc));
  if (reaping == Reaping::kThread) reapLater(pid);
  return static_cast<long long>(pid);
}

namespace {

// What the forked child needs, all made before the fork: the child calls only functions
// that are safe after a fork in a process with threads (no allocation, no locks).
struct ForkPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: the caller's
  int in, out, err, report;
  const posix::Account* as;  // nullptr: the caller's account
  bool endWithCaller;
  pid_t parent;
};

[[noreturn]] void childFail(int report) {
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

void closeFrom(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  rlimit lim{};
  unsigned top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? unsigned(lim.rlim_cur) : 65536;
  for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// The account is set before the folder is entered, so the folder is reached with its
// rights; the parent-death signal after it, since a change of credentials clears it.
[[noreturn]] void forkedChild(const ForkPlan& p) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) childFail(p.report);
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) childFail(p.report);
  closeFrom(3, static_cast<unsigned>(p.report) - 1);
  closeFrom(static_cast<unsigned>(p.report) + 1, ~0u);
  if (p.as != nullptr) {
    if (::geteuid() == 0) {
      if (::setgroups(p.as->groups.size(), p.as->groups.data()) != 0 || ::setgid(p.as->gid) != 0 ||
          ::setuid(p.as->uid) != 0)
        childFail(p.report);
    } else if (p.as->uid != ::geteuid() || p.as->gid != ::getegid()) {
      errno = EPERM;
      childFail(p.report);
    }
  }
  if (p.endWithCaller) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p.report);
    if (::getppid() != p.parent) ::_exit(127);  // the caller died before the signal was set
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) childFail(p.report);
  ::execve(p.program, p.argv, p.envp);
  childFail(p.report);
}

// fork and exec, for what posix_spawn cannot do (another account, the parent-death
// signal). Gives the child's pid once it has executed the program, or the reason it could
// not.
Result<pid_t> forkStart(const RunRequest& req, const std::string& program, char* const* argv, char* const* envp,
                        int in, int out, int err) {
  auto report = makePipe();
  if (!report) return Fail(report.error());
  ForkPlan plan{program.c_str(), argv,  envp, req.dir.empty() ? nullptr : req.dir.c_str(), in, out, err,
                report->write.get(), static_cast<const posix::Account*>(req.token.get()),
                req.children == Children::kEndWithCaller, ::getpid()};
  pid_t pid = ::fork();
  if (pid < 0) return Fail("start " + req.program + ": " + std::strerror(errno));
  if (pid == 0) forkedChild(plan);
  report->write.reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    waitFor(pid, &status, 0);
    return Fail("start " + req.program + ": " + std::strerror(code));
  }
  return pid;
}

}  // namespace

Result<RunResult> Run(const RunRequest& req) {
  const bool forked = req.token != nullptr || req.children == Children::kEndWithCaller;
  std::vector<std::string> argv{req.program};
  argv.insert(argv.end(), req.args.begin(), req.args.end());
  CStrings cargv(std::move(argv));
  CStrings cenv(req.env ? dedupEnv(*req.env) : std::vector<std::string>{});
  char** envp = req.env ? cenv.ptrs.data() : environ;
  // A forked child cannot search (that allocates): the program is found first.
  std::string program = req.program;
  if (forked && program.find('/') == std::string::npos) {
    program = FindProgram(program);
    if (program.empty()) return Fail("start " + req.program + ": " + std::strerror(ENOENT));
  }

  auto in = makePipe();
  if (!in) return Fail(in.error());
  auto out = makePipe();
  if (!out) return Fail(out.error());
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null.ok()) return Fail(std::string("open /dev/null: ") + std::strerror(errno));
  const int errFd = req.capture == Capture::kCombined ? out->write.get() : null.get();

  SigpipeGuard guard;
  pid_t pid = -1;
  if (forked) {
    auto started = forkStart(req, program, cargv.ptrs.data(), envp, in->read.get(), out->write.get(), errFd);
    if (!started) return Fail(started.error());
    pid = *started;
  } else {
    // One posix_spawn (no copy of this process's memory, which a fork would start with):
    // its own process group, so the time limit can end its children as well; the signal
    // state of a fresh process; no descriptor but the standard ones.
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&files); rc != 0)
      return Fail("start " + req.program + ": " + std::strerror(rc));
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
      posix_spawn_file_actions_destroy(&files);
      return Fail("start " + req.program + ": " + std::strerror(rc));
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = posix_spawn_file_actions_adddup2(&files, in->read.get(), 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&files, out->write.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&files, errFd, 2);
    if (rc == 0 && !req.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&files, req.dir.c_str());
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&files, 3);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) {
      bool searched = req.program.find('/') == std::string::npos;
      rc = searched ? ::posix_spawnp(&pid, cargv.ptrs[0], &files, &attr, cargv.ptrs.data(), envp)
                    : ::posix_spawn(&pid, cargv.ptrs[0], &files, &attr, cargv.ptrs.data(), envp);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return Fail("start " + req.program + ": " + std::strerror(rc));
  }
  in->read.reset();
  out->write.reset();
  null.reset();
  if (req.stdin_bytes.empty()) in->write.reset();
  RunResult res;
  pump(pid, in->write, out->read, req.stdin_bytes, req, res);
  return res;
}

RunRequest ShellRequest(const std::string& command) {
  RunRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", command};
  return req;
}

Result<RunResult> RunInJobWithoutBreakaway(const RunRequest& req) { return Run(req); }

}  // namespace quorvane::platform
