#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#else
#include <unistd.h>
#endif

#include "base/path.h"
#include "platform/args.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/usertoken.h"
#include "testing/testing.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string joinLines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Writes the own pid so a reader never sees a half-written file.
void writePidFile(const std::string& path) {
  std::string tmp = path + ".tmp";
  (void)WriteFile(tmp, std::to_string(CurrentPid()));
  (void)RenameReplace(tmp, path);
}

// Starts a copy of this binary that inherits this process's standard handles (as a
// program's own children usually do) and sleeps.
void startInheritingSleeper(const std::string& pidfile, int seconds) {
  std::vector<std::string> args = testing::ChildArgs("sleep", {std::to_string(seconds), pidfile});
#ifdef _WIN32
  std::wstring cmd = L"\"" + win::Widen(testing::SelfPath()) + L"\"";
  // Quoted: the pid file's folder may hold spaces (a TEMP under "C:\Users\José Núñez"). The
  // arguments hold no quotes and end in no backslash, so plain quotes are enough.
  for (const auto& a : args) cmd += L" \"" + win::Widen(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
#else
  std::string self = testing::SelfPath();
  std::vector<char*> argv{self.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::fork() == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
#endif
}

// Children

testing::Registrar exitWith("exit-with", [](const std::vector<std::string>& a) { return std::stoi(a[0]); });

testing::Registrar mixed("mixed-output", [](const std::vector<std::string>&) {
  WriteStdout("o1 ");
  std::fputs("e1 ", stderr);
  std::fflush(stderr);
  WriteStdout("o2");
  return 0;
});

// Writes a lot before reading: a runner that feeds all input before reading would stall.
testing::Registrar chattyEcho("chatty-echo", [](const std::vector<std::string>& a) {
  WriteStdout(std::string(std::stoul(a[0]), 'z'));
  WriteStdout(ReadAllStdin());
  return 0;
});

// Closes its output first, then reads all its input.
testing::Registrar closeThenRead("close-then-read", [](const std::vector<std::string>&) {
#ifdef _WIN32
  CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
#else
  ::close(1);
#endif
  return ReadAllStdin().empty() ? 3 : 0;
});

testing::Registrar printEnv("print-env", [](const std::vector<std::string>&) {
  WriteStdout(joinLines(Environ()));
  return 0;
});

testing::Registrar printArgs("print-args", []([[maybe_unused]] const std::vector<std::string>& args) {
#ifdef _WIN32
  // From the system's own command line, so Windows quoting and UTF-16 are both tested.
  std::vector<std::string> all = CommandLineArgs(0, nullptr);
  WriteStdout(joinLines(std::vector<std::string>(all.begin() + 2, all.end())));
#else
  WriteStdout(joinLines(args));
#endif
  return 0;
});

testing::Registrar printCwd("print-cwd", [](const std::vector<std::string>&) {
  WriteStdout(Utf8(fs::current_path()));
  return 0;
});

testing::Registrar sleeper("sleep", [](const std::vector<std::string>& a) {
  if (a.size() > 1) writePidFile(a[1]);
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(a[0])));
  return 0;
});

// Leaves a grandchild holding the output pipe, then ends (or sleeps past the time limit).
testing::Registrar spawnHolder("spawn-holder", [](const std::vector<std::string>& a) {
  startInheritingSleeper(a[0], std::stoi(a[1]));
  testing::WaitUntil([&] { return Exists(a[0]); }, 20s);
  WriteStdout("spawned");
  if (a[2] == "sleep") std::this_thread::sleep_for(60s);
  return 0;
});

testing::Registrar writePid("write-pid", [](const std::vector<std::string>& a) {
  writePidFile(a[0]);
  return 0;
});

// Writes its pid, then waits (at most a minute) for the file a[1] to appear.
testing::Registrar writePidAndWait("write-pid-and-wait", [](const std::vector<std::string>& a) {
  writePidFile(a[0]);
  return testing::WaitUntil([&] { return Exists(a[1]); }, 60s) ? 0 : 4;
});

testing::Registrar detachAndWait("detach-and-wait", [](const std::vector<std::string>& a) {
#ifdef _WIN32
  BOOL inJob = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob) return 5;
#endif
  auto pid = StartDetached(testing::SelfPath(), testing::ChildArgs("write-pid", {a[0]}));
  if (!pid) {
    WriteStdout(pid.error().message());
    return 3;
  }
  return testing::WaitUntil([&] { return Exists(a[0]); }, 30s) ? 0 : 4;
});

// The desktop the child was started on (Windows), then its environment.
testing::Registrar printDesktop("print-desktop", [](const std::vector<std::string>&) {
  std::string desktop;
#ifdef _WIN32
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  if (si.lpDesktop != nullptr) desktop = win::Narrow(si.lpDesktop);
#endif
  WriteStdout("desktop=" + desktop + "\n" + joinLines(Environ()));
  return 0;
});

// Starts a sleeping grandchild (its pid in a[0]) that must end with this process, then waits
// to be killed.
testing::Registrar startTied("start-tied", [](const std::vector<std::string>& a) {
  std::thread([p = a[0]] {
    RunRequest req{.program = testing::SelfPath(), .args = testing::ChildArgs("write-pid", {p, "60"})};
    req.children = Children::kEndWithCaller;
    (void)Run(req);
  }).detach();
  testing::WaitUntil([&] { return Exists(a[0]); }, 20s);
  WriteStdout("started");
  std::this_thread::sleep_for(60s);
  return 0;
});

RunRequest child(const std::string& name, const std::vector<std::string>& args = {}) {
  return RunRequest{.program = testing::SelfPath(), .args = testing::ChildArgs(name, args)};
}

long long endedPid(const testing::TempDir& dir) {
  auto res = platform::Run(child("write-pid", {dir / "ended.pid"}));
  EXPECT_TRUE(res);
  return std::stoll(*ReadFile(dir / "ended.pid"));
}

// Run

TEST(Run, ExitCodes) {
  for (int code : {0, 1, 7, 200}) {
    auto res = platform::Run(child("exit-with", {std::to_string(code)}));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->exit_code, code);
    EXPECT_FALSE(res->timed_out);
  }
}

TEST(Run, CombinedOrStdoutOnly) {
  auto both = platform::Run(child("mixed-output"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->output, "o1 e1 o2");
  RunRequest req = child("mixed-output");
  req.capture = Capture::kStdoutOnly;
  req.window = Window::kHidden;
  auto out = platform::Run(req);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "o1 o2");
}

TEST(Run, LargeStdinAndOutputTogether) {
  std::string input;
  for (int i = 0; input.size() < (3 << 20); ++i) input += std::to_string(i) + "\r\n\x1a";
  constexpr size_t kFirst = 2 << 20;
  RunRequest req = child("chatty-echo", {std::to_string(kFirst)});
  req.stdin_bytes = input;
  req.timeout = 120s;
  auto res = platform::Run(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->timed_out);
  ASSERT_EQ(res->output.size(), kFirst + input.size());
  EXPECT_TRUE(res->output.substr(kFirst) == input);
}

TEST(Run, ChildThatClosesItsOutputStillGetsTheEndOfItsInput) {
  RunRequest req = child("close-then-read");
  req.capture = Capture::kStdoutOnly;
  req.stdin_bytes = std::string(4 << 20, 'i');
  req.timeout = 60s;
  auto res = platform::Run(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->timed_out);
}

TEST(Run, ExplicitEnvironmentIsAllTheChildSees) {
  RunRequest req = child("print-env");
  req.env = std::vector<std::string>{"QV_b=second", "QV_A=1", "QV_U=h\xc3\xa9llo \xe2\x9c\x93", "QV_A=last wins"};
  auto res = platform::Run(req);
  ASSERT_TRUE(res) << res.error().message();
#ifdef _WIN32
  // Wine adds its own variables to every process it starts; Windows does not.
  std::string seen;
  for (size_t at = 0; at < res->output.size();) {
    size_t end = res->output.find('\n', at);
    std::string line = res->output.substr(at, end - at);
    at = end == std::string::npos ? res->output.size() : end + 1;
    if (line.starts_with("WINE") || line.starts_with("SystemDrive=") || line.starts_with("SystemRoot=")) continue;
    seen += line + "\n";
  }
  // Windows wants the block sorted by name without regard to case.
  EXPECT_EQ(seen, "QV_A=last wins\nQV_b=second\nQV_U=h\xc3\xa9llo \xe2\x9c\x93\n");
#else
  EXPECT_EQ(res->output, "QV_b=second\nQV_A=last wins\nQV_U=h\xc3\xa9llo \xe2\x9c\x93\n");
#endif
  // Without one the child inherits ours.
  auto inherited = platform::Run(child("print-env"));
  ASSERT_TRUE(inherited);
  std::string upper = "\n" + inherited->output;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  EXPECT_NE(upper.find("\nPATH="), std::string::npos);
}

TEST(Run, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "quote\"inside", "trailing\\", "back\\\\\"slash\\", "tab\there", "\\\\server\\share",
      "\xc3\xbc\xc3\xb1\xc3\xaf \xe2\x9c\x93", "--flag=a b",
  };
  auto res = platform::Run(child("print-args", args));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->output, joinLines(args));
}

#ifdef _WIN32
TEST(Run, VerbatimCommandLine) {
  RunRequest req = child("print-args");
  req.verbatim_command_line = "\"" + testing::SelfPath() + "\" --child=print-args  \"a  b\"   c\\\"d";
  auto res = platform::Run(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->output, "a  b\nc\"d\n");
}
#endif

TEST(Run, WorkingFolder) {
  testing::TempDir dir;
  RunRequest req = child("print-cwd");
  req.dir = dir.path();
  auto res = platform::Run(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(fs::equivalent(FsPath(res->output), FsPath(dir.path()))) << res->output;
}

TEST(Run, TimeLimitKillsTheChildAndItsChildren) {
  // The limit must come after the child has started its own child: a loaded machine under
  // Wine gets a longer one.
  bool spawned = testing::UnderGrowingLimits(500ms, 32s, [](std::chrono::milliseconds limit) {
    testing::TempDir dir;
    RunRequest req = child("spawn-holder", {dir / "grandchild.pid", "60", "sleep"});
    req.timeout = limit;
    auto start = Clock::now();
    auto res = platform::Run(req);
    EXPECT_TRUE(res) << res.error().message();
    if (!res) return true;
    EXPECT_TRUE(res->timed_out);
    EXPECT_LT(Clock::now() - start, limit + 30s);
    auto pid = ReadFile(dir / "grandchild.pid");
    long long grandchild = 0;
    if (pid && !pid->empty()) {
      grandchild = std::stoll(*pid);
      EXPECT_TRUE(testing::WaitUntil([&] { return !ProcessRunning(grandchild); }, 30s)) << "the grandchild lives on";
    }
    return res->output == "spawned" && grandchild != 0;
  });
  EXPECT_TRUE(spawned);
}

TEST(Run, CancelEndsTheChildAndItsChildren) {
  testing::TempDir dir;
  RunRequest req = child("spawn-holder", {dir / "grandchild.pid", "60", "sleep"});
  req.timeout = 120s;
  req.cancelled = [&] { return Exists(dir / "grandchild.pid"); };
  auto start = Clock::now();
  auto res = platform::Run(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->cancelled);
  EXPECT_FALSE(res->timed_out);
  EXPECT_LT(Clock::now() - start, 40s);
  long long grandchild = std::stoll(*ReadFile(dir / "grandchild.pid"));
  EXPECT_TRUE(testing::WaitUntil([&] { return !ProcessRunning(grandchild); }, 10s));
}

// A caller that is killed (no time limit of its own runs any more) takes the child it
// started with kEndWithCaller along: a git stuck on a FIFO is not left behind.
TEST(Run, ChildrenTiedToTheCallerEndWithIt) {
  testing::TempDir dir;
  RunRequest req = child("start-tied", {dir / "tied.pid"});
  req.timeout = 8s;  // kills the caller, the grandchild's parent
  auto res = platform::Run(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->timed_out);
  EXPECT_EQ(res->output, "started");
  ASSERT_TRUE(Exists(dir / "tied.pid"));
  long long tied = std::stoll(*ReadFile(dir / "tied.pid"));
  EXPECT_TRUE(testing::WaitUntil([&] { return !ProcessRunning(tied); }, 10s));
}

// What a child started with a developer's account gets: the account's own environment
// (Windows: CreateEnvironmentBlock of the token, not the service's variables) and, on
// Windows, the interactive desktop rather than the service's.
TEST(Run, AnAccountsChildGetsItsEnvironmentAndDesktop) {
  testing::TempDir home;
  auto token = OwnToken(home.path());
  ASSERT_TRUE(token) << token.error().message();
  ASSERT_TRUE(token->handle);
#ifdef _WIN32
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUORVANE_CALLER_ONLY", L"1"));
#endif
  auto env = AccountEnvironment(token->handle);
  ASSERT_TRUE(env) << env.error().message();
  auto has = [&](const std::vector<std::string>& list, std::string_view prefix) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
#ifdef _WIN32
  EXPECT_FALSE(has(*env, "QUORVANE_CALLER_ONLY=")) << "the caller's variables are not the account's";
  EXPECT_TRUE(has(Environ(), "QUORVANE_CALLER_ONLY="));
  EXPECT_TRUE(has(*env, "USERPROFILE="));
  SetEnvironmentVariableW(L"QUORVANE_CALLER_ONLY", nullptr);
#else
  EXPECT_TRUE(std::find(env->begin(), env->end(), "HOME=" + home.path()) != env->end());
  EXPECT_FALSE(has(*env, "XDG_"));
#endif
  RunRequest req = child("print-desktop");
  req.token = token->handle;
  req.env = *env;
  req.capture = Capture::kStdoutOnly;
  req.timeout = 60s;
  auto res = platform::Run(req);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->exit_code, 0);
  std::vector<std::string> lines;
  for (size_t at = 0; at < res->output.size();) {
    size_t nl = res->output.find('\n', at);
    if (nl == std::string::npos) nl = res->output.size();
    lines.push_back(res->output.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_FALSE(lines.empty());
#ifdef _WIN32
  EXPECT_EQ(lines[0], "desktop=winsta0\\default");
  EXPECT_FALSE(has(lines, "QUORVANE_CALLER_ONLY="));
#else
  EXPECT_EQ(lines[0], "desktop=");
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "HOME=" + home.path()) != lines.end()) << res->output;
#endif
}

TEST(Run, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  testing::TempDir dir;
  auto start = Clock::now();
  auto res = platform::Run(child("spawn-holder", {dir / "grandchild.pid", "15", "exit"}));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(res->timed_out);
  EXPECT_EQ(res->exit_code, 0);
  EXPECT_EQ(res->output, "spawned");
  EXPECT_LT(Clock::now() - start, 12s);
}

TEST(Run, MissingProgramIsAnError) {
  testing::TempDir dir;
  auto res = platform::Run({.program = dir / "no-such-program"});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("no-such-program"), std::string::npos) << res.error().message();
  auto detached = StartDetached(dir / "no-such-program", {});
  ASSERT_FALSE(detached);
  EXPECT_NE(detached.error().message().find("no-such-program"), std::string::npos);
}

// StartDetached

TEST(StartDetached, ReturnsAtOnceAndTheChildRuns) {
  testing::TempDir dir;
  // The child waits for "go", which comes only after the start returned: a start that
  // waited for its child would take the child's whole minute.
  auto start = Clock::now();
  auto pid = StartDetached(testing::SelfPath(), testing::ChildArgs("write-pid-and-wait", {dir / "pid", dir / "go"}));
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_TRUE(testing::WaitUntil([&] { return Exists(dir / "pid"); }, 60s));
  EXPECT_EQ(*ReadFile(dir / "pid"), std::to_string(*pid));
  EXPECT_TRUE(ProcessRunning(*pid));
  testing::WriteAll(dir / "go", "");
  EXPECT_TRUE(testing::WaitUntil([&] { return !ProcessRunning(*pid); }, 60s));  // and nothing left behind
}

#ifndef _WIN32
testing::Registrar writeSession("write-session", [](const std::vector<std::string>& a) {
  // Session, process group, and whether a standard stream is open on anything but /dev/null.
  std::string streams;
  for (int fd = 0; fd < 3; ++fd) {
    char link[256] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    streams += n > 0 && std::string(link, static_cast<size_t>(n)) == "/dev/null" ? "n" : "x";
  }
  std::string tmp = a[0] + ".tmp";
  (void)WriteFile(tmp, std::to_string(::getsid(0)) + " " + std::to_string(::getpgrp()) + " " + streams);
  (void)RenameReplace(tmp, a[0]);
  return 0;
});

TEST(StartDetached, NewSessionStreamsOnTheNullDevice) {
  testing::TempDir dir;
  auto pid = StartDetached(testing::SelfPath(), testing::ChildArgs("write-session", {dir / "session"}));
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return Exists(dir / "session"); }, 30s));
  // Leader of a session and group of its own, so the caller's end or its terminal's
  // signals do not reach it.
  EXPECT_EQ(*ReadFile(dir / "session"), std::to_string(*pid) + " " + std::to_string(*pid) + " nnn");
  EXPECT_NE(::getsid(0), *pid);
  EXPECT_TRUE(testing::WaitUntil([&] { return !ProcessRunning(*pid); }, 30s)) << "reaped, no zombie";
}
#endif

TEST(StartDetached, WorksInsideAJobThatForbidsBreakaway) {
  testing::TempDir dir;
  auto res = RunInJobWithoutBreakaway(child("detach-and-wait", {dir / "pid"}));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_code, 0) << res->output;
  EXPECT_TRUE(Exists(dir / "pid"));
}

// ProcessRunning

TEST(ProcessRunning, SelfYesEndedAndInvalidNo) {
  testing::TempDir dir;
  EXPECT_TRUE(ProcessRunning(CurrentPid()));
  EXPECT_FALSE(ProcessRunning(endedPid(dir)));
  EXPECT_FALSE(ProcessRunning(0));
  EXPECT_FALSE(ProcessRunning(-1));
}

#ifdef _WIN32
TEST(ProcessRunning, ProcessThatRefusesTheQueryCountsAsAlive) {
  // A process whose security descriptor denies everyone: opening it gives access denied.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring cmd = L"\"" + win::Widen(testing::SelfPath()) + L"\" --child=sleep 30";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmd.data(), &sa, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  LocalFree(sd);
  ASSERT_TRUE(ok);
  win::Handle process(pi.hProcess), thread(pi.hThread);
  win::Handle probe(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId));
  EXPECT_FALSE(probe.ok());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(ProcessRunning(pi.dwProcessId));
  TerminateProcess(process.get(), 0);
}
#endif

}  // namespace
}  // namespace quorvane::platform
