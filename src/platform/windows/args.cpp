#include "platform/args.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/windows/wide.h"

namespace quorvane::platform {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win::Narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

void writeHandle(HANDLE h, std::string_view bytes) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (isConsole(h)) {
    // The console shows UTF-16 as it is; UTF-8 bytes would be read in its code page (437 or
    // 850 on many laptops) and garble every non-ASCII letter.
    std::wstring wide = win::Widen(bytes);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
      if (chunk < rest.size() && IS_HIGH_SURROGATE(rest[chunk - 1])) --chunk;
      DWORD n = 0;
      if (!WriteConsoleW(h, rest.data(), chunk, &n, nullptr) || n == 0) return;
      rest.remove_prefix(n);
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
  // No FlushFileBuffers: on a pipe it waits for the reader. WriteFile is unbuffered.
}

std::string readConsole(HANDLE in) {
  std::wstring text;
  wchar_t buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadConsoleW(in, buf, 4096, &n, nullptr) || n == 0) break;
    std::wstring_view got(buf, n);
    // Ctrl+Z ends console input, as the end of a file does.
    if (size_t z = got.find(L'\x1a'); z != std::wstring_view::npos) {
      text.append(got.substr(0, z));
      break;
    }
    text.append(got);
  }
  return win::Narrow(text);
}

}  // namespace

std::string ReadStdinSome() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return "";
  if (!isConsole(in)) {
    char buf[4096];
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) return "";
    return std::string(buf, n);
  }
  // A character outside the basic plane may come as two reads: its first half waits here.
  static std::wstring pending;
  wchar_t buf[1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadConsoleW(in, buf, 1024, &n, nullptr) || n == 0) return "";
    std::wstring got = pending + std::wstring(buf, n);
    pending.clear();
    if (size_t z = got.find(L'\x1a'); z != std::wstring::npos) {
      if (z == 0) return "";
      got.resize(z);
    }
    if (IS_HIGH_SURROGATE(got.back())) {
      pending = got.back();
      got.pop_back();
    }
    if (!got.empty()) return win::Narrow(got);
  }
}

std::string ReadAllStdin() {
  // The raw handle: no text-mode translation of CR LF or Ctrl+Z.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string out;
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return out;
  if (isConsole(in)) return readConsole(in);
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

void WriteStdout(std::string_view bytes) {
  // Anything already in the C runtime's buffer goes first, to keep the order.
  std::fflush(stdout);
  writeHandle(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

void WriteStderr(std::string_view bytes) {
  // Not through the C runtime's stderr: its text mode turns "\n" into "\r\n".
  std::fflush(stderr);
  writeHandle(GetStdHandle(STD_ERROR_HANDLE), bytes);
}

}  // namespace quorvane::platform
