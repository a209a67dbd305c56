/* The MSI's custom actions: run the staged quorvane.exe as the installer's system account
 * (`install` for the developer, `uninstall`) and pass its output to the installer's log; on
 * a failure the program's own message becomes the installer's error. Deferred actions see
 * only CustomActionData: "<program>\t<developer name>\t<developer home>\t<product code>" (all but the program may
 * be empty; the home then is the profile of the user signed in at the console, and the name
 * the one an earlier install stored, so that a newer package installs without it). */
#include <windows.h>
#include <knownfolders.h>
#include <msi.h>
#include <msiquery.h>
#include <shlobj.h>
#include <userenv.h>
#include <wtsapi32.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static void message(MSIHANDLE session, INSTALLMESSAGE kind, const wchar_t *text) {
  MSIHANDLE rec = MsiCreateRecord(1);
  MsiRecordSetStringW(rec, 0, L"[1]");
  MsiRecordSetStringW(rec, 1, text);
  MsiProcessMessage(session, kind, rec);
  MsiCloseHandle(rec);
}

static void fail(MSIHANDLE session, const wchar_t *text) { message(session, INSTALLMESSAGE_ERROR, text); }

/* UTF-8 (the program's output) to a new wide string. */
static wchar_t *widen(const char *s, int n) {
  int w = MultiByteToWideChar(CP_UTF8, 0, s, n, NULL, 0);
  wchar_t *out = calloc((size_t)w + 1, sizeof(wchar_t));
  if (out) MultiByteToWideChar(CP_UTF8, 0, s, n, out, w);
  return out;
}

/* Appends one argument quoted as CommandLineToArgvW reads it back. */
static void append_arg(wchar_t *cmd, size_t cap, const wchar_t *arg) {
  size_t n = wcslen(cmd);
  if (n && n + 1 < cap) cmd[n++] = L' ';
  if (n + 1 < cap) cmd[n++] = L'"';
  for (const wchar_t *p = arg;; ++p) {
    size_t slashes = 0;
    while (*p == L'\\') ++p, ++slashes;
    size_t times = *p == 0 ? slashes * 2 : *p == L'"' ? slashes * 2 + 1 : slashes;
    for (size_t i = 0; i < times && n + 1 < cap; ++i) cmd[n++] = L'\\';
    if (*p == 0) break;
    if (n + 1 < cap) cmd[n++] = *p;
  }
  if (n + 1 < cap) cmd[n++] = L'"';
  cmd[n] = 0;
}

/* The profile folder of the user signed in at the console; FALSE when there is none. */
static BOOL console_home(wchar_t *home, DWORD cap) {
  HANDLE token = NULL;
  DWORD session = WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF || !WTSQueryUserToken(session, &token)) return FALSE;
  BOOL ok = GetUserProfileDirectoryW(token, home, &cap);
  CloseHandle(token);
  return ok && home[0] != 0;
}

/* The "name" an earlier install stored in <ProgramData>\Quorvane\config.json (our own file,
 * in a folder only administrators write); FALSE when there is none. */
static BOOL stored_name(wchar_t *out, size_t cap) {
  PWSTR data = NULL;
  if (FAILED(SHGetKnownFolderPath(&FOLDERID_ProgramData, 0, NULL, &data))) return FALSE;
  wchar_t path[MAX_PATH * 2];
  swprintf(path, MAX_PATH * 2, L"%ls\\Quorvane\\config.json", data);
  CoTaskMemFree(data);
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) return FALSE;
  static char text[1 << 20];
  DWORD got = 0;
  BOOL ok = ReadFile(f, text, sizeof text - 1, &got, NULL);
  CloseHandle(f);
  if (!ok) return FALSE;
  text[got] = 0;
  /* A key's quotes are never escaped, a string's inner ones always are. */
  for (char *p = strstr(text, "\"name\""); p; p = strstr(p + 1, "\"name\"")) {
    char *q = p + 6;
    while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') ++q;
    if (*q++ != ':') continue;
    while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') ++q;
    if (*q++ != '"') continue;
    char utf8[4096];
    size_t n = 0;
    while (*q && *q != '"' && n + 4 < sizeof utf8) {
      if (*q != '\\') {
        utf8[n++] = *q++;
        continue;
      }
      ++q;
      char c = *q++;
      if (c == 'u') {
        unsigned v = 0;
        for (int i = 0; i < 4 && *q; ++i, ++q) v = v * 16 + (unsigned)(*q <= '9' ? *q - '0' : (*q | 32) - 'a' + 10);
        if (v >= 0xD800 && v < 0xDC00 && q[0] == '\\' && q[1] == 'u') {
          unsigned lo = 0;
          q += 2;
          for (int i = 0; i < 4 && *q; ++i, ++q) lo = lo * 16 + (unsigned)(*q <= '9' ? *q - '0' : (*q | 32) - 'a' + 10);
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (v < 0x80) {
          utf8[n++] = (char)v;
        } else if (v < 0x800) {
          utf8[n++] = (char)(0xC0 | v >> 6);
          utf8[n++] = (char)(0x80 | (v & 63));
        } else if (v < 0x10000) {
          utf8[n++] = (char)(0xE0 | v >> 12);
          utf8[n++] = (char)(0x80 | (v >> 6 & 63));
          utf8[n++] = (char)(0x80 | (v & 63));
        } else {
          utf8[n++] = (char)(0xF0 | v >> 18);
          utf8[n++] = (char)(0x80 | (v >> 12 & 63));
          utf8[n++] = (char)(0x80 | (v >> 6 & 63));
          utf8[n++] = (char)(0x80 | (v & 63));
        }
      } else {
        utf8[n++] = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 'b' ? '\b' : c == 'f' ? '\f' : c;
      }
    }
    if (*q != '"' || n == 0) return FALSE;
    int w = MultiByteToWideChar(CP_UTF8, 0, utf8, (int)n, out, (int)cap - 1);
    if (w <= 0) return FALSE;
    out[w] = 0;
    return TRUE;
  }
  return FALSE;
}

/* Runs the command line, each output line into the log; the lines starting "quorvane:"
 * (the program's errors) are kept in `errors`. Gives the exit code, or -1. */
static long run(MSIHANDLE session, wchar_t *cmd, wchar_t *errors, size_t cap) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  HANDLE rd = NULL, wr = NULL;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return -1;
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, NULL);
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi;
  BOOL started = CreateProcessW(NULL, cmd, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi);
  CloseHandle(wr);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(rd);
    return -1;
  }
  char line[8192];
  size_t len = 0;
  char buf[4096];
  DWORD got;
  errors[0] = 0;
  for (;;) {
    BOOL more = ReadFile(rd, buf, sizeof buf, &got, NULL) && got > 0;
    for (DWORD i = 0; more && i < got; ++i) {
      if (buf[i] != '\n' && len + 1 < sizeof line) {
        if (buf[i] != '\r') line[len++] = buf[i];
        continue;
      }
      if (buf[i] != '\n') continue;
      line[len] = 0;
      wchar_t *w = widen(line, (int)len);
      if (w) {
        message(session, INSTALLMESSAGE_INFO, w);
        if (wcsncmp(w, L"quorvane:", 9) == 0 && wcslen(errors) + wcslen(w) + 2 < cap) {
          if (errors[0]) wcscat(errors, L"\n");
          wcscat(errors, w);
        }
        free(w);
      }
      len = 0;
    }
    if (!more) break;
  }
  CloseHandle(rd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return (long)code;
}

/* The program's entry in Settings > Apps removes through this package once it installed it,
 * so that the package goes too (the program keeps such an uninstall command when it
 * rewrites the entry). */
static void take_entry(MSIHANDLE session, const wchar_t *product) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvane", 0,
                    KEY_SET_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    message(session, INSTALLMESSAGE_INFO, L"quorvane: the entry in the installed programs is missing");
    return;
  }
  wchar_t value[128];
  swprintf(value, 128, L"MsiExec.exe /X%ls", product);
  RegSetValueExW(key, L"UninstallString", 0, REG_SZ, (const BYTE *)value, (DWORD)((wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

static UINT act(MSIHANDLE session, const wchar_t *command) {
  DWORD size = 0;
  MsiGetPropertyW(session, L"CustomActionData", L"", &size);
  wchar_t *data = calloc((size_t)size + 1, sizeof(wchar_t));
  if (!data) return ERROR_INSTALL_FAILURE;
  ++size;
  MsiGetPropertyW(session, L"CustomActionData", data, &size);
  wchar_t *fields[4] = {data, L"", L"", L""};
  for (int i = 1; i < 4; ++i) {
    wchar_t *tab = wcschr(fields[i - 1], L'\t');
    if (!tab) break;
    *tab = 0;
    fields[i] = tab + 1;
  }
  const wchar_t *program = fields[0];
  wchar_t name[1024];
  wcsncpy(name, fields[1], 1023);
  name[1023] = 0;
  wchar_t home[MAX_PATH * 2];
  wcsncpy(home, fields[2], MAX_PATH * 2 - 1);
  home[MAX_PATH * 2 - 1] = 0;
  BOOL install = wcscmp(command, L"install") == 0;
  if (install && name[0] == 0 && stored_name(name, 1024))
    message(session, INSTALLMESSAGE_INFO, L"quorvane: no DEVELOPER_NAME: the earlier install's name is kept");
  if (install && name[0] == 0) {
    fail(session, L"quorvane: no developer name: give it as DEVELOPER_NAME=\"Full Name\" (exactly as in Slack)");
    free(data);
    return ERROR_INSTALL_FAILURE;
  }
  if (home[0] == 0 && !console_home(home, MAX_PATH * 2) && install) {
    fail(session,
         L"quorvane: no developer is signed in at the console: name the developer's profile folder with "
         L"DEVELOPER_HOME=\"C:\\Users\\<account>\"");
    free(data);
    return ERROR_INSTALL_FAILURE;
  }
  size_t cap = 32768;
  wchar_t *cmd = calloc(cap, sizeof(wchar_t));
  wchar_t *errors = calloc(cap, sizeof(wchar_t));
  if (!cmd || !errors) return ERROR_INSTALL_FAILURE;
  append_arg(cmd, cap, program);
  append_arg(cmd, cap, command);
  if (home[0]) {
    append_arg(cmd, cap, L"--home");
    append_arg(cmd, cap, home);
  }
  if (install) {
    append_arg(cmd, cap, L"--name");
    append_arg(cmd, cap, name);
  }
  long code = run(session, cmd, errors, cap);
  UINT rc = ERROR_SUCCESS;
  if (code == 0 && install && fields[3][0]) take_entry(session, fields[3]);
  if (code != 0) {
    wchar_t text[40000];
    if (code < 0)
      swprintf(text, 40000, L"quorvane: could not start %ls (error %lu)", program, GetLastError());
    else if (errors[0])
      swprintf(text, 40000, L"%ls", errors);
    else
      swprintf(text, 40000, L"quorvane %ls failed (exit code %ld)", command, code);
    fail(session, text);
    rc = ERROR_INSTALL_FAILURE;
  }
  free(cmd);
  free(errors);
  free(data);
  return rc;
}

__declspec(dllexport) UINT __stdcall QuorvaneInstall(MSIHANDLE session) { return act(session, L"install"); }
__declspec(dllexport) UINT __stdcall QuorvaneUninstall(MSIHANDLE session) { return act(session, L"uninstall"); }
