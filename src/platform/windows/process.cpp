#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>

#include "platform/admin.h"
#include "platform/shared.h"
#include "platform/windows/handle.h"
#include "platform/windows/quote.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

namespace {

std::unexpected<Error> startFail(const std::string& program, DWORD code) {
  return Fail("start " + program + ": " + win::ErrorText(code));
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = win::QuoteArg(win::Widen(program));
  for (const auto& a : args) line += L" " + win::QuoteArg(win::Widen(a));
  return line;
}

bool driveAbsolute(std::string_view p) { return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'); }

std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

// The environment as CreateProcessW wants it: UTF-16, sorted by name without regard to case,
// each entry NUL-terminated, the whole block ending in an extra NUL. Duplicate names (in any
// letter case): the last one wins.
std::wstring envBlock(const std::vector<std::string>& env) {
  std::map<std::wstring, std::wstring> byName;
  for (const auto& e : env) {
    std::wstring w = win::Widen(e);
    // A leading "=" belongs to the name (the per-drive folders "=C:=C:\x").
    size_t eq = w.find(L'=', 1);
    std::wstring name = upper(std::wstring_view(w).substr(0, eq == std::wstring::npos ? w.size() : eq));
    byName[name] = w;
  }
  std::wstring block;
  for (const auto& [name, entry] : byName) {
    block += entry;
    block += L'\0';
  }
  if (byName.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A start-up attribute list that lets the child inherit exactly the given handles.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    std::sort(handles_.begin(), handles_.end());
    handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    if (!ok_) error_ = GetLastError();
  }
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  bool ok() const { return ok_; }
  DWORD error() const { return error_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
  DWORD error_ = 0;
};

struct Launch {
  std::wstring app;  // empty: the first word of command_line, searched for
  std::wstring command_line;
  const std::wstring* env = nullptr;  // nullptr: the caller's
  std::wstring dir;
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  DWORD flags = 0;
  bool hidden = false;
  HANDLE token = nullptr;  // run as this account (CreateProcessAsUserW)
};

// The interactive desktop of the token's session: a child of a service started without it
// lands on the service's invisible desktop, where a program that opens any window (git's
// credential or editor helpers) hangs or fails.
wchar_t kUserDesktop[] = L"winsta0\\default";

struct Started {
  win::Handle process, thread;
  DWORD pid = 0;
};

// CreateProcessW with only the three standard handles inherited; GetLastError on failure.
bool start(Launch& launch, Started& out, DWORD& error) {
  HandleList list({launch.in, launch.out, launch.err});
  if (!list.ok()) {
    error = list.error();
    return false;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = launch.in;
  si.StartupInfo.hStdOutput = launch.out;
  si.StartupInfo.hStdError = launch.err;
  if (launch.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  if (launch.token != nullptr) si.StartupInfo.lpDesktop = kUserDesktop;
  si.lpAttributeList = list.get();
  PROCESS_INFORMATION pi{};
  std::wstring cmd = launch.command_line;  // CreateProcessW may write into it
  DWORD flags = launch.flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  void* env = launch.env == nullptr ? nullptr : const_cast<wchar_t*>(launch.env->data());
  const wchar_t* dir = launch.dir.empty() ? nullptr : launch.dir.c_str();
  const wchar_t* app = launch.app.empty() ? nullptr : launch.app.c_str();
  // A start refused with ERROR_INTERNAL_ERROR (Wine under load gives it now and then) is
  // tried again; nothing was started by the refused call.
  BOOL ok = FALSE;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring line = cmd;
    ok = launch.token != nullptr
             ? CreateProcessAsUserW(launch.token, app, line.data(), nullptr, nullptr, TRUE, flags, env, dir,
                                    &si.StartupInfo, &pi)
             : CreateProcessW(app, line.data(), nullptr, nullptr, TRUE, flags, env, dir, &si.StartupInfo, &pi);
    if (ok) break;
    error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR) return false;
    Sleep(50u << attempt);
  }
  if (!ok) return false;
  out.process.reset(pi.hProcess);
  out.thread.reset(pi.hThread);
  out.pid = pi.dwProcessId;
  return true;
}

win::Handle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return win::Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// A pipe whose parent end is overlapped (so one thread can wait on reads, writes and the
// child at once) and whose child end is an ordinary inheritable handle.
struct OverlappedPipe {
  win::Handle parent, child;
};

Result<OverlappedPipe> makePipe(bool child_reads) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\quorvane-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter++) + L"-" + std::to_wstring(GetTickCount64());
  DWORD dir = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  OverlappedPipe p;
  p.parent.reset(CreateNamedPipeW(name.c_str(), dir | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
  if (!p.parent.ok()) return Fail("pipe: " + win::LastErrorText());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  p.child.reset(CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.child.ok()) return Fail("pipe: " + win::LastErrorText());
  return p;
}

enum class JobKind { kBreakawayOk, kNoBreakaway };

win::Handle makeJob(JobKind kind) {
  win::Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.ok()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // Processes that ask to leave (detached starts) may; the rest end with the job.
  if (kind == JobKind::kBreakawayOk) info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) job.reset();
  return job;
}

using Clock = std::chrono::steady_clock;

constexpr DWORD kCancelPoll = 50;

// One overlapped operation on a pipe end.
struct Op {
  HANDLE pipe = nullptr;
  win::Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  bool pending = false;
  bool open = true;

  void cancel() {
    if (pending) {
      CancelIoEx(pipe, &ov);
      DWORD n = 0;
      GetOverlappedResult(pipe, &ov, &n, TRUE);
      pending = false;
    }
    open = false;
  }
};

// Moves stdin bytes in and output out until the child ends (or the time limit, which ends
// the job), then drains what is still coming.
void pump(Started& child, HANDLE job, win::Handle& in, HANDLE out_pipe, std::string_view input,
          std::chrono::milliseconds timeout, size_t keep, const std::function<bool()>& cancelled, RunResult& res) {
  Op rd, wr;
  rd.pipe = out_pipe;
  HANDLE in_pipe = in.get();
  wr.pipe = in_pipe;
  wr.open = in.ok() && !input.empty();
  std::vector<char> buf(65536);
  const bool limited = timeout.count() > 0;
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  auto quietSince = Clock::now(), exitedAt = Clock::now();

  auto finish = [&](bool killed) {
    exited = true;
    res.timed_out = killed && !res.cancelled;
    DWORD code = 0;
    res.exit_code = (!killed && GetExitCodeProcess(child.process.get(), &code)) ? static_cast<int>(code) : -1;
    wr.cancel();
    in.reset();
    quietSince = exitedAt = Clock::now();
  };

  while (rd.open) {
    if (!rd.pending) {
      ZeroMemory(&rd.ov, sizeof rd.ov);
      rd.ov.hEvent = rd.event.get();
      if (!ReadFile(out_pipe, buf.data(), static_cast<DWORD>(buf.size()), nullptr, &rd.ov) &&
          GetLastError() != ERROR_IO_PENDING) {
        rd.open = false;  // broken pipe: every writer has closed it
        break;
      }
      rd.pending = true;
    }
    if (wr.open && !wr.pending) {
      ZeroMemory(&wr.ov, sizeof wr.ov);
      wr.ov.hEvent = wr.event.get();
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size(), 65536));
      if (!WriteFile(in_pipe, input.data(), chunk, nullptr, &wr.ov) && GetLastError() != ERROR_IO_PENDING) {
        wr.open = false;
        in.reset();
      } else {
        wr.pending = true;
      }
    }
    HANDLE waits[3];
    DWORD count = 0;
    waits[count++] = rd.event.get();
    int wrIndex = -1, procIndex = -1;
    if (wr.pending) {
      wrIndex = static_cast<int>(count);
      waits[count++] = wr.event.get();
    }
    if (!exited) {
      procIndex = static_cast<int>(count);
      waits[count++] = child.process.get();
    }
    DWORD wait_ms = 20;
    if (!exited) {
      wait_ms = INFINITE;
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        wait_ms = static_cast<DWORD>(std::max<long long>(left, 0));
      }
      if (cancelled) wait_ms = std::min<DWORD>(wait_ms, kCancelPoll);
    }
    DWORD r = WaitForMultipleObjects(count, waits, FALSE, wait_ms);
    if (r == WAIT_TIMEOUT && !exited && cancelled && !cancelled() && (!limited || Clock::now() < deadline)) continue;
    if (r == WAIT_TIMEOUT && !exited && cancelled && cancelled()) res.cancelled = true;
    if (r == WAIT_OBJECT_0) {
      DWORD n = 0;
      rd.pending = false;
      if (!GetOverlappedResult(out_pipe, &rd.ov, &n, FALSE)) {
        rd.open = false;
      } else {
        shared::KeepTail(res.output, buf.data(), n, keep);
        quietSince = Clock::now();
      }
    } else if (wrIndex >= 0 && r == WAIT_OBJECT_0 + static_cast<DWORD>(wrIndex)) {
      DWORD n = 0;
      wr.pending = false;
      if (!GetOverlappedResult(in_pipe, &wr.ov, &n, FALSE)) {
        wr.open = false;
      } else {
        input.remove_prefix(n);
        if (input.empty()) wr.open = false;
      }
      if (!wr.open) in.reset();  // end of input for the child
    } else if (procIndex >= 0 && r == WAIT_OBJECT_0 + static_cast<DWORD>(procIndex)) {
      finish(false);
    } else if (r == WAIT_TIMEOUT && !exited) {
      if (job != nullptr) TerminateJobObject(job, 1);
      TerminateProcess(child.process.get(), 1);
      WaitForSingleObject(child.process.get(), 5000);
      finish(true);
    } else if (r == WAIT_FAILED) {
      break;
    }
    if (exited && (Clock::now() - quietSince >= shared::kDrainGrace || Clock::now() - exitedAt >= shared::kDrainMax)) break;
  }
  rd.cancel();
  if (!exited) {
    // Output closed before the child ended: end its input too (it may be waiting for the
    // end of it) and wait for it within the limit.
    wr.cancel();
    in.reset();
    DWORD r = WAIT_TIMEOUT;
    for (;;) {
      DWORD left = INFINITE;
      if (limited) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        left = static_cast<DWORD>(std::max<long long>(ms, 0));
      }
      if (cancelled) left = std::min<DWORD>(left, kCancelPoll);
      r = WaitForSingleObject(child.process.get(), left);
      if (r != WAIT_TIMEOUT || (limited && Clock::now() >= deadline)) break;
      if (cancelled && cancelled()) {
        res.cancelled = true;
        break;
      }
    }
    if (r == WAIT_TIMEOUT) {
      if (job != nullptr) TerminateJobObject(job, 1);
      TerminateProcess(child.process.get(), 1);
      WaitForSingleObject(child.process.get(), 5000);
      finish(true);
    } else {
      finish(false);
    }
  }
}

Result<RunResult> runIn(const RunRequest& req, JobKind kind) {
  auto in = makePipe(true);
  if (!in) return Fail(in.error());
  auto out = makePipe(false);
  if (!out) return Fail(out.error());
  win::Handle nul;
  if (req.capture == Capture::kStdoutOnly) {
    nul = openNul(GENERIC_WRITE);
    if (!nul.ok()) return Fail("open NUL: " + win::LastErrorText());
  }
  std::wstring env;
  Launch launch;
  launch.command_line = req.verbatim_command_line.empty() ? commandLine(req.program, req.args)
                                                        : win::Widen(req.verbatim_command_line);
  // A verbatim command line names its program by a bare word that Windows would look for in
  // our folder and the working folder first: the program given is started instead.
  if (!req.verbatim_command_line.empty() && !req.program.empty()) launch.app = win::Widen(req.program);
  if (req.env) {
    env = envBlock(*req.env);
    launch.env = &env;
  }
  launch.dir = win::Widen(req.dir);
  launch.in = in->child.get();
  launch.out = out->child.get();
  launch.err = req.capture == Capture::kCombined ? out->child.get() : nul.get();
  launch.hidden = req.window == Window::kHidden;
  launch.token = static_cast<HANDLE>(req.token.get());
  // As another account the program is named, never searched for from the caller's folders.
  if (launch.token != nullptr && launch.app.empty() && driveAbsolute(req.program)) launch.app = win::Widen(req.program);
  // Suspended until it is in its job, so not even its first child escapes the time limit.
  launch.flags = CREATE_SUSPENDED | (launch.hidden ? CREATE_NO_WINDOW : 0);
  Started child;
  DWORD error = 0;
  if (!start(launch, child, error)) return startFail(req.program, error);
  if (req.children == Children::kEndWithCaller) kind = JobKind::kNoBreakaway;
  win::Handle job = makeJob(kind);
  if (job.ok() && !AssignProcessToJobObject(job.get(), child.process.get())) job.reset();
  ResumeThread(child.thread.get());
  child.thread.reset();
  in->child.reset();
  out->child.reset();
  nul.reset();
  RunResult res;
  if (req.stdin_bytes.empty()) in->parent.reset();  // no input: the child reads end of file at once
  pump(child, job.get(), in->parent, out->parent.get(), req.stdin_bytes, req.timeout, req.keep_output, req.cancelled,
       res);
  return res;
}

}  // namespace

bool ProcessRunning(long long pid) {
  if (pid < 0 || pid > 0xFFFFFFFFLL) return false;
  win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.ok()) return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's process
  DWORD code = 0;
  return GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    // Entries that begin with "=" are the shell's per-drive folders, not variables.
    if (entry.front() != L'=') out.push_back(win::Narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

// Windows keeps no zombies: the handle is closed and the reaping choice has nothing to do.
Result<long long> StartDetached(const std::string& program, const std::vector<std::string>& args, Reaping) {
  win::Handle nulIn = openNul(GENERIC_READ);
  win::Handle nulOut = openNul(GENERIC_WRITE);
  if (!nulIn.ok() || !nulOut.ok()) return Fail("open NUL: " + win::LastErrorText());
  Launch launch;
  launch.command_line = commandLine(program, args);
  launch.in = nulIn.get();
  launch.out = nulOut.get();
  launch.err = nulOut.get();
  launch.hidden = true;
  launch.flags = CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  Started child;
  DWORD error = 0;
  if (!start(launch, child, error)) {
    // A job that forbids breaking away refuses the first form; the child then stays in it.
    launch.flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    if (!start(launch, child, error)) return startFail(program, error);
  }
  return static_cast<long long>(child.pid);
}

RunRequest ShellRequest(const std::string& command) {
  RunRequest req;
  req.program = SystemProgram("cmd.exe");
  req.verbatim_command_line = "cmd.exe /d /s /c \"" + command + "\"";
  return req;
}

Result<RunResult> Run(const RunRequest& req) { return runIn(req, JobKind::kBreakawayOk); }

Result<RunResult> RunInJobWithoutBreakaway(const RunRequest& req) { return runIn(req, JobKind::kNoBreakaway); }

}  // namespace quorvane::platform
