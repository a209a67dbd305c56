/* The demo's node.exe under Wine: runs the real Node.js (C:\demo-node\node.exe) with
 * wine-keepalive.js loaded first and this program's arguments, on the same standard
 * handles, and answers with its exit code. A preload through NODE_OPTIONS would not do:
 * the Codex recorder's environment sets NODE_OPTIONS itself. */
#include <windows.h>
#include <wchar.h>

static const wchar_t kNode[] = L"C:\\demo-node\\node.exe";
static const wchar_t kPrefix[] = L"\"C:\\demo-node\\node.exe\" --require \"C:\\demo-node\\wine-keepalive.js\"";

/* The command line after its first argument (quoted or not), as CommandLineToArgvW splits it. */
static const wchar_t *rest(const wchar_t *p) {
  int quoted = 0;
  for (; *p && (quoted || (*p != L' ' && *p != L'\t')); p++)
    if (*p == L'"') quoted = !quoted;
  return p;
}

int wmain(void) {
  const wchar_t *args = rest(GetCommandLineW());
  size_t n = wcslen(kPrefix) + wcslen(args) + 1;
  wchar_t *line = HeapAlloc(GetProcessHeap(), 0, n * sizeof(wchar_t));
  if (!line) return 1;
  wcscpy(line, kPrefix);
  wcscat(line, args);

  /* The real node ends with this program: a time limit that ends the launcher ends both. */
  HANDLE job = CreateJobObjectW(NULL, NULL);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim = {0};
    lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &lim, sizeof lim);
  }
  STARTUPINFOW si = {sizeof si};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(kNode, line, NULL, NULL, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW, NULL, NULL, &si, &pi))
    return 1;
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
