#include "platform/service.h"

#include <windows.h>

#include <mutex>
#include <thread>

#include "platform/windows/quote.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {

const ServiceManager kServiceManager = ServiceManager::kWindows;
const Error kNoService{"service not installed"};
const Error kNotUnderServiceManager{"`quorvane service` is started by Windows; run `quorvane helper` by hand"};

namespace {

// Service and manager handles, closed on every way out.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  bool ok() const { return h_ != nullptr; }
  void reset(SC_HANDLE h) {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_;
};

std::unexpected<Error> sysFail(const std::string& what, DWORD code) {
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Fail(what, kNoService);
  return Fail(what + ": " + win::ErrorText(code));
}

std::wstring commandLine(const ServiceConfig& cfg) {
  // Always quoted: an unquoted path with blanks lets Windows try its prefixes as programs.
  std::wstring line = L"\"" + win::Widen(cfg.program) + L"\"";
  for (const auto& a : cfg.args) line += L" " + win::QuoteArg(win::Widen(a));
  return line;
}

ServiceState stateOf(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED: return ServiceState::kStopped;
    case SERVICE_START_PENDING: return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING: return ServiceState::kStopPending;
    case SERVICE_RUNNING: return ServiceState::kRunning;
    default: return ServiceState::kOther;
  }
}

// Sends stop and waits up to 30 seconds for the service to stop; never fails.
void stopAndWait(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  ControlService(svc, SERVICE_CONTROL_STOP, &st);
  for (int i = 0; i < 150; ++i) {
    if (!QueryServiceStatus(svc, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
    Sleep(200);
  }
}

Status setRecovery(const std::string& name, const Recovery& rec) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.ok()) return sysFail("open service manager", GetLastError());
  ScHandle svc(OpenServiceW(scm.get(), win::Widen(name).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (!svc.ok()) return sysFail("open service " + name, GetLastError());
  std::vector<SC_ACTION> actions;
  for (auto d : rec.restarts) actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(d.count() * 1000)});
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = static_cast<DWORD>(rec.reset.count());
  fa.cActions = static_cast<DWORD>(actions.size());
  fa.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return sysFail("service " + name + " recovery", GetLastError());
  SERVICE_FAILURE_ACTIONS_FLAG flag{rec.on_non_crash_failures ? TRUE : FALSE};
  // A service manager that does not know this level (Wine) restarts after crashes only: the
  // helper still runs, so that is no reason to fail an install.
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) && GetLastError() != ERROR_INVALID_LEVEL)
    return sysFail("service " + name + " failure actions flag", GetLastError());
  return Ok();
}

Status describe(SC_HANDLE svc, const ServiceConfig& cfg) {
  std::wstring text = win::Widen(cfg.description);
  SERVICE_DESCRIPTIONW d{text.data()};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d))
    return sysFail("service " + cfg.name + " description", GetLastError());
  return Ok();
}

}  // namespace

Status InstallService(const ServiceConfig& cfg, const ServiceSeams& seams) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm.ok()) return sysFail("open service manager", GetLastError());
  std::wstring name = win::Widen(cfg.name), display = win::Widen(cfg.display_name), line = commandLine(cfg);
  ScHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!svc.ok()) {
    DWORD code = GetLastError();
    if (code != ERROR_SERVICE_DOES_NOT_EXIST) return sysFail("open service " + cfg.name, code);
    svc.reset(CreateServiceW(scm.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, line.c_str(), nullptr, nullptr, L"\0",
                             nullptr, nullptr));
    if (!svc.ok()) return sysFail("create service " + cfg.name, GetLastError());
  } else {
    stopAndWait(svc.get());
    // The whole configuration is ours again: a service someone else set up under this name
    // must not keep another program, account or dependency.
    if (!ChangeServiceConfigW(svc.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                              line.c_str(), L"", nullptr, L"\0", L"LocalSystem", L"", display.c_str()))
      return sysFail("change service " + cfg.name, GetLastError());
  }
  if (auto st = describe(svc.get(), cfg); !st) return st;
  auto recover = seams.set_recovery ? seams.set_recovery : setRecovery;
  if (auto st = recover(cfg.name, cfg.recovery); !st) return st;
  if (!StartServiceW(svc.get(), 0, nullptr)) {
    DWORD code = GetLastError();
    if (code != ERROR_SERVICE_ALREADY_RUNNING) return sysFail("start service " + cfg.name, code);
  }
  return Ok();
}

Status RemoveService(const std::string& name, const ServiceSeams&) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.ok()) return sysFail("open service manager", GetLastError());
  ScHandle svc(OpenServiceW(scm.get(), win::Widen(name).c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!svc.ok()) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Ok();
    return sysFail("open service " + name, code);
  }
  stopAndWait(svc.get());
  if (!DeleteService(svc.get())) {
    DWORD code = GetLastError();
    if (code != ERROR_SERVICE_MARKED_FOR_DELETE) return sysFail("delete service " + name, code);
  }
  return Ok();
}

Result<ServiceState> QueryService(const std::string& name, const ServiceSeams&) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.ok()) return sysFail("open service manager", GetLastError());
  ScHandle svc(OpenServiceW(scm.get(), win::Widen(name).c_str(), SERVICE_QUERY_STATUS));
  if (!svc.ok()) return sysFail("open service " + name, GetLastError());
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc.get(), &st)) return sysFail("query service " + name, GetLastError());
  return stateOf(st.dwCurrentState);
}

namespace {

// The one service of this process: ServiceMain and the handler are C callbacks.
struct Running {
  std::wstring name;
  const ServiceRun* run = nullptr;
  std::chrono::milliseconds grace{0};
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status{};
  std::mutex mu;
  HANDLE stop_event = nullptr;
  HANDLE done_event = nullptr;
  Status result;
};
Running* g_service = nullptr;

void report(DWORD state, DWORD accepted, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
  std::lock_guard lock(g_service->mu);
  SERVICE_STATUS& s = g_service->status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = exit_code;
  s.dwServiceSpecificExitCode = 0;
  s.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? s.dwCheckPoint + 1 : 0;
  s.dwWaitHint = wait_hint;
  SetServiceStatus(g_service->status_handle, &s);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(g_service->stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(g_service->mu);
      SetServiceStatus(g_service->status_handle, &g_service->status);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  Running& r = *g_service;
  r.status_handle = RegisterServiceCtrlHandlerExW(r.name.c_str(), handler, nullptr);
  if (r.status_handle == nullptr) {
    r.result = Fail("register service handler: " + win::ErrorText(GetLastError()));
    return;
  }
  report(SERVICE_START_PENDING, 0, NO_ERROR, 3000);
  std::stop_source stop;
  std::thread worker([&r, token = stop.get_token()] {
    r.result = (*r.run)(token);
    SetEvent(r.done_event);
  });
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  HANDLE events[2] = {r.done_event, r.stop_event};
  DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (which == WAIT_OBJECT_0 + 1) {
    report(SERVICE_STOP_PENDING, 0, NO_ERROR, static_cast<DWORD>(r.grace.count()) + 1000);
    stop.request_stop();
    if (WaitForSingleObject(r.done_event, static_cast<DWORD>(r.grace.count())) != WAIT_OBJECT_0) {
      // The run did not answer in time: stopped as far as Windows is concerned, and the
      // process ends here, before anything could destroy the still-running thread.
      report(SERVICE_STOPPED, 0, NO_ERROR);
      ExitProcess(0);
    }
    worker.join();
    r.result = Ok();  // a requested stop is a clean end, whatever run said on its way out
    report(SERVICE_STOPPED, 0, NO_ERROR);
    return;
  }
  worker.join();
  // A non-zero exit code counts as a failure: the recovery actions start the service again.
  report(SERVICE_STOPPED, 0, r.result ? NO_ERROR : 1);
}

}  // namespace

Status RunService(const std::string& name, const ServiceRun& run, std::chrono::milliseconds grace) {
  Running r;
  r.name = win::Widen(name);
  r.run = &run;
  r.grace = grace;
  r.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  r.done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_service = &r;
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), serviceMain}, {nullptr, nullptr}};
  Status out;
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD code = GetLastError();
    out = code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ? Fail(kNotUnderServiceManager)
                                                          : Fail("service dispatcher: " + win::ErrorText(code));
  } else {
    out = r.result;
  }
  CloseHandle(r.stop_event);
  CloseHandle(r.done_event);
  g_service = nullptr;
  return out;
}

}  // namespace quorvane::platform
